#pragma once
// Helpers of the settings window's widget tests: screenshots under the test X server,
// finding widgets by object name, and answering the deletion question.
#include "support/async.h"
#include "ui/FocusRing.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace quillmere::test {

inline bool onXServer()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Lets queued work run: posted events, deferred deletions and layout requests, by rounds until
// a round finds nothing left (queued work may post more). Bounded, so a widget that keeps
// posting to itself cannot hang a test. Waits for nothing asynchronous: a reply, a timer or a
// poll is waited on by its own condition (waitUntil).
inline void settle()
{
    for (int round = 0; round < 20; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

// Saves the widget as $QUILLMERE_TEST_ARTIFACTS/ui/<name>.png when the widgets run on the
// test X server (offscreen renders are not what users see). Without settling, only pending
// layouts run first, so a passing state (a download's progress) is caught as it is.
inline void screenshot(QWidget *widget, const QString &name, bool settleFirst = true)
{
    const QString dir = qEnvironmentVariable("QUILLMERE_TEST_ARTIFACTS");
    if (dir.isEmpty() || !onXServer())
        return;
    if (settleFirst) {
        settle();
        if (widget->window()->isVisible()) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(widget->window()));
        }
        settle();
    }
    else
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QDir().mkpath(dir + QStringLiteral("/ui"));
    const QString path = dir + QStringLiteral("/ui/") + name + QStringLiteral(".png");
    EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
}

// Whether the focus ring shows around the control as drawn: the ring encloses the control
// (as far as the control's parent shows it) and its left and right edges have the palette's
// highlight colour.
inline ::testing::AssertionResult focusRingAround(QWidget *control)
{
    if (!control || !control->hasFocus())
        return ::testing::AssertionFailure() << "the control does not have the focus";
    settle();
    QWidget *ring = style::focusRingOverlay();
    if (!ring)
        return ::testing::AssertionFailure() << "no ring shows";
    QWidget *window = control->window();
    const QRect ringRect(ring->mapTo(window, QPoint()), ring->size());
    QRect controlRect(control->mapTo(window, QPoint()), control->size());
    if (QWidget *parent = control->parentWidget())
        controlRect &= QRect(parent->mapTo(window, QPoint()), parent->size());
    if (!ringRect.contains(controlRect))
        return ::testing::AssertionFailure() << "the ring does not enclose the control";
    const QImage shot = window->grab().toImage();
    const QColor highlight = ring->palette().color(QPalette::Active, QPalette::Highlight);
    int matching = 0;
    int sampled = 0;
    for (int y = ringRect.top() + ringRect.height() / 3; y <= ringRect.bottom() - ringRect.height() / 3; ++y) {
        for (const int x : {ringRect.left(), ringRect.right()}) {
            const QColor c = shot.pixelColor(x, y);
            ++sampled;
            matching += qAbs(c.red() - highlight.red()) + qAbs(c.green() - highlight.green())
                            + qAbs(c.blue() - highlight.blue()) < 60;
        }
    }
    if (sampled == 0 || matching * 10 < sampled * 9)
        return ::testing::AssertionFailure() << matching << " of " << sampled << " edge pixels have the highlight colour";
    return ::testing::AssertionSuccess();
}

// Presses the key where the focus is.
inline void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget *focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr) << "nothing has the focus";
    QTest::keyClick(focused, key, modifiers);
    settle();
}

// Tabs on until the target has the focus (at most 40 stops).
inline ::testing::AssertionResult tabTo(QWidget *target)
{
    for (int tabs = 0; tabs < 40 && !target->hasFocus(); ++tabs) {
        QWidget *focused = QApplication::focusWidget();
        if (!focused)
            return ::testing::AssertionFailure() << "nothing has the focus";
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    settle();
    if (!target->hasFocus())
        return ::testing::AssertionFailure() << "Tab never reaches " << target->objectName().toStdString();
    return ::testing::AssertionSuccess();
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
    settle();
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
    settle();
}

// Markup as a service, a model or a user might send it: a big red heading, a link and a
// picture from a local file (a green square the payload brings along). Shown as text, none of
// it has those colours.
class MarkupPayload {
public:
    MarkupPayload()
    {
        QImage green(48, 48, QImage::Format_RGB32);
        green.fill(QColor(0, 255, 0));
        m_image = m_dir.filePath(QStringLiteral("photo.png"));
        green.save(m_image);
    }
    // The transcript a service answers.
    QString transcript() const
    {
        return QStringLiteral("<h1 style='color:red'>BIG</h1><a href='https://example.com/'>click</a> <img src='%1'>")
            .arg(m_image);
    }
    // A gateway's error page.
    QString errorPage() const
    {
        return QStringLiteral("<html><head><title>502 Bad Gateway</title></head><body><h1 style='color:red'>502 Bad "
                              "Gateway</h1><p>The upstream server did not answer.</p><img src='%1'><hr><p>nginx</p>"
                              "</body></html>")
            .arg(m_image);
    }
    // A provider's name as the user typed it.
    static QString providerName() { return QStringLiteral("<u>Under</u> <font color=red>Red</font>"); }

    // Whether the widget, as drawn, has the payload's pure red or green anywhere.
    static bool drawsMarkup(QWidget *widget)
    {
        const QImage image = widget->grab().toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                const bool pureRed = c.red() > 240 && c.green() < 25 && c.blue() < 25;
                const bool pureGreen = c.green() > 240 && c.red() < 25 && c.blue() < 25;
                if (pureRed || pureGreen)
                    return true;
            }
        return false;
    }

private:
    QTemporaryDir m_dir;
    QString m_image;
};

} // namespace quillmere::test
