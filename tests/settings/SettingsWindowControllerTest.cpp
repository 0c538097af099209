// The Settings window's controller: no window until asked, one window while it is open,
// a new one after it closed.
#include "settings/SettingsWindowController.h"
#include "statusui/ShellFixture.h"
#include "support/async.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <gtest/gtest.h>

using namespace quillmere;
using quillmere::test::ShellFixture;
using quillmere::test::waitUntil;

static QPoint screenCentre()
{
    return QGuiApplication::primaryScreen()->availableGeometry().center();
}

TEST(SettingsWindowController, ConstructionCreatesNoWindow)
{
    ShellFixture f;
    const int before = QApplication::topLevelWidgets().size();
    SettingsWindowController controller(*f.settings, *f.models, f.platform);
    EXPECT_EQ(controller.window(), nullptr);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), before);
    EXPECT_EQ(&controller.settings(), f.settings.get());
    EXPECT_EQ(&controller.models(), f.models.get());
}

TEST(SettingsWindowController, ShowsOneCentredFloatingWindowUntilItCloses)
{
    ShellFixture f;
    SettingsWindowController controller(*f.settings, *f.models, f.platform);
    controller.showWindow();
    QPointer<QWidget> first = controller.window();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Quillmere Settings"));
    EXPECT_EQ(first->size(), QSize(600, 450));
    EXPECT_TRUE(first->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(first->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_LE((first->frameGeometry().center() - screenCentre()).manhattanLength(), 2);
    auto *text = first->findChild<QLabel *>(QStringLiteral("placeholderText"));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->text().contains(QStringLiteral("Speech Models")));

    // Moved away and shown again: the same window comes back to the centre.
    first->move(0, 0);
    controller.showWindow();
    EXPECT_EQ(controller.window(), first.data());
    EXPECT_LE((first->frameGeometry().center() - screenCentre()).manhattanLength(), 2);

    first->close();
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return first.isNull();
    })) << "a closed window is dropped";
    EXPECT_EQ(controller.window(), nullptr);

    controller.showWindow();
    ASSERT_NE(controller.window(), nullptr);
    EXPECT_TRUE(controller.window()->isVisible());
}
