#pragma once
// Helpers of the settings window's widget tests: screenshots under the test X server,
// finding widgets by object name, and answering the deletion question.
#include "support/async.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace quillmere::test {

inline bool onXServer()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Lets queued work and repaints run.
inline void settle(int ms = 30)
{
    QTest::qWait(ms);
}

// Saves the widget as $QUILLMERE_TEST_ARTIFACTS/ui/<name>.png when the widgets run on the
// test X server (offscreen renders are not what users see). Without settling, only pending
// layouts run first, so a passing state (a download's progress) is caught as it is.
inline void screenshot(QWidget *widget, const QString &name, bool settleFirst = true)
{
    const QString dir = qEnvironmentVariable("QUILLMERE_TEST_ARTIFACTS");
    if (dir.isEmpty() || !onXServer())
        return;
    if (settleFirst)
        settle(80);
    else
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QDir().mkpath(dir + QStringLiteral("/ui"));
    const QString path = dir + QStringLiteral("/ui/") + name + QStringLiteral(".png");
    EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
}

// The child with that object name, or fails the test.
template <typename W = QWidget>
W *child(QObject *parent, const QString &name)
{
    W *found = parent->findChild<W *>(name);
    EXPECT_NE(found, nullptr) << "no child named " << name.toStdString();
    return found;
}

inline void click(QAbstractButton *button)
{
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString() << " is disabled";
    button->click();
    settle(5);
}

// The open deletion question, once it shows.
inline QMessageBox *openConfirmation()
{
    QMessageBox *found = nullptr;
    waitUntil([&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible()
                && box->objectName() == QLatin1String("confirmDeletion"))
                found = box;
        }
        return found != nullptr;
    });
    return found;
}

// Answers the open question with "Delete" or "Cancel".
inline void answerConfirmation(bool confirm)
{
    QMessageBox *box = openConfirmation();
    ASSERT_NE(box, nullptr) << "no confirmation is open";
    box->findChild<QAbstractButton *>(confirm ? QStringLiteral("delete") : QStringLiteral("cancel"))->click();
    settle(20);
}

} // namespace quillmere::test
