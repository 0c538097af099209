// The tray icon's controller on the offscreen platform: the menu, the hotkey line, the
// queued icon states, the Settings item, and the feedback the hotkey watcher drives.
#include "statusui/MenuBarController.h"
#include "statusui/RecordingIndicator.h"
#include "statusui/ShellFixture.h"
#include "statusui/StatusFeedback.h"
#include "support/async.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <gtest/gtest.h>

#include <thread>

using namespace quillmere;
using quillmere::test::ShellFixture;
using quillmere::test::waitUntil;

namespace {

// Runs a nested event loop until a zero timer fires, so calls already queued on this thread are
// delivered before it returns. Tests that check a queued effect need this between the request and
// the check.
void drain()
{
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
}

// Separators become "---", so one list comparison checks the entries, their order and their
// grouping together.
QStringList titles(const QMenu &menu)
{
    QStringList out;
    for (QAction *a : menu.actions())
        out << (a->isSeparator() ? QStringLiteral("---") : a->text());
    return out;
}

// Matches the whole text exactly and gives the first hit, or null when no entry has that title. It
// suits entries with a fixed title; the hotkey line changes its text and is looked up by tag
// instead.
QAction *item(const QMenu &menu, const QString &title)
{
    for (QAction *a : menu.actions())
        if (a->text() == title)
            return a;
    return nullptr;
}

} // namespace

TEST(MenuBarController, MenuListsProductHotkeySettingsAndQuit)
{
    ShellFixture f;
    // Capture must begin before the constructor runs, because the line is printed during
    // construction. The whole output is compared, so a second line would fail the test too.
    testing::internal::CaptureStdout();
    MenuBarController controller(*f.settings, {});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "No system tray available: the status icon shows once a tray runs\n")
        << "offscreen has no tray: one line, and the rest carries on";
    EXPECT_EQ(titles(controller.menu()),
              (QStringList{"Quillmere", "---", "Hotkey: Right Alt", "---", "Settings...", "---", "Quit"}));
    EXPECT_FALSE(item(controller.menu(), "Quillmere")->isEnabled());
    QAction *hotkey = controller.itemWithTag(MenuBarController::kHotkeyItemTag);
    ASSERT_NE(hotkey, nullptr);
    EXPECT_FALSE(hotkey->isEnabled());
    EXPECT_TRUE(item(controller.menu(), "Settings...")->isEnabled());
    EXPECT_EQ(item(controller.menu(), "Settings...")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(item(controller.menu(), "Quit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_EQ(controller.statusItem().contextMenu(), &controller.menu());
}

TEST(MenuBarController, HotkeyLineFollowsTheSettingWhenTheMenuOpens)
{
    ShellFixture f;
    MenuBarController controller(*f.settings, {});
    QAction *hotkey = controller.itemWithTag(MenuBarController::kHotkeyItemTag);
    ASSERT_NE(hotkey, nullptr);

    // The codes cover a named key, -1 for no hotkey, and 57, which has no name here and falls back
    // to its number. Ending on 61 shows that the line can return from that fallback to a name.
    const struct {
        qint64 code;
        const char *title;
    } cases[] = {{59, "Hotkey: Left Control"}, {-1, "Hotkey: None"}, {57, "Hotkey: Key 57"}, {61, "Hotkey: Right Alt"}};
    for (const auto &c : cases) {
        f.settings->setHotkeyKeyCode(c.code);
        // The text is read straight after popup() with no drain between, so the line has to be
        // brought up to date while the menu opens, not by a queued call.
        controller.menu().popup(QPoint(10, 10));
        EXPECT_EQ(hotkey->text(), QString::fromUtf8(c.title));
        // Closed so that the next pass is a fresh opening with the next code.
        controller.menu().hide();
    }
}

TEST(MenuBarController, IconStatesApplyLaterInRequestOrder)
{
    ShellFixture f;
    MenuBarController controller(*f.settings, {});
    EXPECT_EQ(controller.iconName(), QStringLiteral("MenuBarIcon"));
    EXPECT_FALSE(controller.statusItem().icon().isNull());

    controller.setState(MenuBarController::loadingModels);
    // Even a request from the controller's own thread is queued: the state is still idle here and
    // changes only once drain() lets the event loop run.
    EXPECT_EQ(controller.iconState(), MenuBarController::idle) << "applied after the current turn";
    drain();
    EXPECT_EQ(controller.iconName(), QStringLiteral("arrow.down.circle"));
    EXPECT_EQ(controller.statusItem().toolTip(), QStringLiteral("Quillmere - Loading Models"));

    const struct {
        int state;
        const char *icon;
        const char *tip;
    } states[] = {{1, "mic.fill", "Quillmere - Recording"},
                  {2, "ellipsis.circle", "Quillmere - Processing"},
                  {0, "MenuBarIcon", "Quillmere"}};
    for (const auto &s : states) {
        controller.setState(s.state);
        drain();
        EXPECT_EQ(controller.iconState(), s.state);
        EXPECT_EQ(controller.iconName(), QString::fromUtf8(s.icon));
        EXPECT_EQ(controller.statusItem().toolTip(), QString::fromUtf8(s.tip));
        EXPECT_FALSE(controller.statusItem().icon().isNull());
    }

    // Requests from another thread, applied in order.
    std::thread worker([&] {
        controller.setState(1);
        controller.setState(2);
        controller.setState(3);
    });
    // Nothing runs this thread's event loop before the join, so all three requests are waiting
    // when waitUntil starts. Applied as 1, 2, 3 they settle on 3; in reverse they would end on 1,
    // which the last check below would catch.
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return controller.iconState() == 3; }));
    controller.setState(7); // not a state: nothing changes
    drain();
    EXPECT_EQ(controller.iconState(), 3);
}

TEST(MenuBarController, SettingsItemOpensTheSettingsWindow)
{
    ShellFixture f;
    int opened = 0;
    MenuBarController controller(*f.settings, [&] { ++opened; });
    item(controller.menu(), "Settings...")->trigger();
    EXPECT_EQ(opened, 1);
}

TEST(MenuBarController, KeyEquivalentsWorkWhileTheMenuIsOpen)
{
    ShellFixture f;
    int opened = 0;
    MenuBarController controller(*f.settings, [&] { ++opened; });
    int quits = 0;
    QAction *quit = item(controller.menu(), "Quit");
    // Drops every receiver of the signal, the application's own quit handling included, so the
    // shortcut only raises the counter and the test process keeps running.
    QObject::disconnect(quit, &QAction::triggered, nullptr, nullptr);
    QObject::connect(quit, &QAction::triggered, [&] { ++quits; });

    controller.menu().popup(QPoint(10, 10));
    // The key goes to the open menu itself. It must both trigger the entry and close the menu,
    // which is why the menu is opened again before the second shortcut.
    QTest::keyClick(&controller.menu(), Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(controller.menu().isVisible());

    controller.menu().popup(QPoint(10, 10));
    QTest::keyClick(&controller.menu(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(controller.menu().isVisible());
}

TEST(MenuBarController, TemplateIconsFollowThePaletteText)
{
    // A missing resource must give a null icon, not a blank one.
    EXPECT_TRUE(MenuBarController::templateIcon(QStringLiteral(":/icons/none.svg")).isNull());
    for (const char *name : {"MenuBarIcon", "mic", "mic.fill", "ellipsis.circle", "arrow.down.circle"}) {
        SCOPED_TRACE(name);
        const QIcon icon = MenuBarController::templateIcon(QStringLiteral(":/icons/%1.svg").arg(name));
        ASSERT_FALSE(icon.isNull());
        // ARGB32 is not premultiplied, so the channels can be compared directly with the palette
        // colour.
        const QImage image = icon.pixmap(QSize(22, 22)).toImage().convertToFormat(QImage::Format_ARGB32);
        const QColor ink = QApplication::palette().color(QPalette::WindowText);
        int inked = 0, clear = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                clear += c.alpha() == 0;
                // Only fully opaque pixels count, since smoothed edges are partly transparent. Red
                // and blue may each differ from the text colour by up to 7.
                inked += c.alpha() == 255 && qAbs(c.red() - ink.red()) < 8 && qAbs(c.blue() - ink.blue()) < 8;
            }
        EXPECT_GT(inked, 10) << "glyph drawn in the text colour";
        EXPECT_GT(clear, 100) << "background left clear";
    }
}

TEST(StatusFeedback, DrivesTheIconAndTheIndicatorAndSkipsAGoneController)
{
    ShellFixture f;
    // Held by pointer so that the controller can be destroyed while the feedback object is still
    // alive.
    auto controller = std::make_unique<MenuBarController>(*f.settings, std::function<void()>{});
    StatusFeedback feedback(controller.get());
    // Without fades, the window's visibility can be checked after a single drain().
    RecordingIndicator::shared().setFadesOverride(false);

    feedback.setIconState(1);
    feedback.showIndicator();
    drain();
    EXPECT_EQ(controller->iconState(), 1);
    ASSERT_NE(RecordingIndicator::shared().window(), nullptr);
    EXPECT_TRUE(RecordingIndicator::shared().window()->isVisible());

    feedback.showProcessing();
    feedback.setIconState(2);
    drain();
    EXPECT_EQ(RecordingIndicator::shared().currentMode(), IndicatorMode::processing);
    EXPECT_EQ(controller->iconState(), 2);

    feedback.hideIndicator();
    drain();
    EXPECT_FALSE(RecordingIndicator::shared().window()->isVisible());

    controller.reset();
    feedback.setIconState(0); // must not touch the destroyed controller
    // Delivers anything still queued for the destroyed controller. There is nothing to assert: the
    // test passes by getting through this without a crash.
    drain();
}
