// The Hotkey pane on the test X server: a key recorded with real key presses is stored, and
// the running hotkey watch (the real X11 key source) starts a dictation with the new key;
// while the recorder waits, the hotkey's own press starts none.
#include "support/WindowWait.h"
#include "PaneDevices.h"
#include "dictation/Fakes.h"
#include "statusui/ShellFixture.h"

#include "configuration/SettingsFeature.h"
#include "dictation/HotkeyManager.h"
#include "dictation/RecordingCoordinator.h"
#include "dictation/RecordingState.h"
#include "platform/KeyEventSource.h"
#include "platform/Platform.h"
#include "platform/x11/LinuxPlatform.h"
#include "settings/HotkeyPane.h"
#include "settings/SettingsWindow.h"
#include "ui/HotkeyRecorder.h"

#include <QLabel>
#include <QListWidget>
#include <QProcess>

#include <algorithm>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

bool xdotool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    return process.waitForFinished(10000) && process.exitCode() == 0;
}

TEST(HotkeyPaneX11, RecordedKeyStartsTheNextDictation)
{
    if (!displayAvailable())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    ShellFixture f;
    SettingsFeature &settings = *f.settings;
    ASSERT_EQ(settings.hotkeyKeyCode(), 61);
    const Platform platform = linuxPlatform();
    ServiceScript script;
    RecordingState state;
    auto capture = std::make_unique<FakeCapture>();
    FakeCapture *mic = capture.get();
    RecordingCoordinator coordinator(state, std::move(capture), std::make_unique<FakePaster>(),
                                     std::make_unique<FakeServices>(script));
    std::unique_ptr<KeyEventSource> source = platform.makeKeyEventSource();
    KeyEventSource *watch = source.get();
    HotkeyManager manager(coordinator, settings, nullptr, std::move(source));
    // Connected after the manager's own handler: once an event shows here, the manager has had it.
    QList<ModifierKeyEvent> watched;
    QObject::connect(watch, &KeyEventSource::keyEvent, [&](const ModifierKeyEvent &event) { watched.append(event); });
    const auto watchedRelease = [&](qint64 keyCode) {
        return waitUntil([&] {
            return std::any_of(watched.begin(), watched.end(),
                               [&](const ModifierKeyEvent &e) { return e.keyCode == keyCode && e.released; });
        });
    };
    int phaseChanges = 0;
    QObject::connect(&state, &RecordingState::phaseChanged, [&] { ++phaseChanges; });
    manager.registerHotkey();

    SettingsWindow window(PaneContext{settings, *f.models, platform});
    window.resize(720, 460);
    window.show();
    window.selectTab(SettingsTab::hotkey);
    ASSERT_TRUE(quillmere::test::windowExposed(&window));
    window.activateWindow();
    auto *hotkeyPane = qobject_cast<HotkeySettingsView *>(window.detail());
    ASSERT_NE(hotkeyPane, nullptr);
    HotkeySettingsView &pane = *hotkeyPane;
    HotkeyRecorderView *recorder = pane.recorder();
    // The keys go to the window with the X input focus: ours, with the recorder focused.
    ASSERT_TRUE(waitUntil([&] { return window.isActiveWindow(); })) << "the window did not get the focus";
    QTest::mouseClick(recorder, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return pane.isRecording() && recorder->hasFocus() && window.isActiveWindow(); }));
    screenshot(&window, QStringLiteral("hotkey-pane-recorder-waiting"));

    ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("Control_L")}));
    ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("Control_L")}));
    ASSERT_TRUE(waitUntil([&] { return settings.hotkeyKeyCode() == 59; }))
        << "recording " << pane.isRecording() << ", active " << window.isActiveWindow() << ", focus "
        << recorder->hasFocus();
    EXPECT_FALSE(pane.isRecording());
    EXPECT_EQ(pane.findChild<QLabel *>(QStringLiteral("currentHotkey"))->text(), "Current: Left Control");
    screenshot(&window, QStringLiteral("hotkey-pane-left-control"));
    ASSERT_TRUE(waitUntil([&] { return manager.cachedHotkeyCode() == 59; })) << "the watcher follows the setting";
    // The watch has had the recorded key's own release.
    ASSERT_TRUE(watchedRelease(59));
    settle();
    ASSERT_EQ(mic->starts, 0);
    ASSERT_EQ(phaseChanges, 0);

    // The old key no longer starts anything; the new one does.
    watched.clear();
    ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("Alt_R")}));
    ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("Alt_R")}));
    ASSERT_TRUE(watchedRelease(61)) << "the watch had both of the old key's events";
    settle();
    EXPECT_EQ(phaseChanges, 0) << "the old key moved the recording";
    EXPECT_EQ(mic->starts, 0);
    ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("Control_L")}));
    EXPECT_TRUE(waitUntil([&] { return state.phase().kind() == RecordingPhase::Kind::recording; }));
    ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("Control_L")}));
    EXPECT_TRUE(waitUntil([&] { return state.phase().kind() == RecordingPhase::Kind::ready && !manager.isProcessingMark(); }));
    EXPECT_EQ(mic->starts, 1);
}

constexpr unsigned kRightAltKeycode = 108;

// The pane in a settings window on screen over a real hotkey watch, wired to the recorders'
// hold as the application wires it; Right Alt pressed as a keyboard does (XTest on a
// connection of its own).
struct WatchedPane {
    Display *keyboard = XOpenDisplay(qEnvironmentVariable("QUILLMERE_TEST_DISPLAY").toUtf8().constData());
    ShellFixture files;
    Platform platform = linuxPlatform();
    ServiceScript script;
    RecordingState state;
    FakeCapture *mic = nullptr;
    std::unique_ptr<RecordingCoordinator> coordinator;
    std::unique_ptr<HotkeyManager> manager;
    std::unique_ptr<SettingsWindow> window;

    WatchedPane()
    {
        auto capture = std::make_unique<FakeCapture>();
        mic = capture.get();
        coordinator = std::make_unique<RecordingCoordinator>(state, std::move(capture), std::make_unique<FakePaster>(),
                                                             std::make_unique<FakeServices>(script));
        manager = std::make_unique<HotkeyManager>(*coordinator, *files.settings, nullptr, platform.makeKeyEventSource());
        QObject::connect(&HotkeyRecorderHold::instance(), &HotkeyRecorderHold::heldChanged, manager.get(),
                         &HotkeyManager::setSuspended);
        manager->registerHotkey();
    }
    ~WatchedPane()
    {
        window.reset();
        if (keyboard)
            XCloseDisplay(keyboard);
    }
    void rightAlt(bool press)
    {
        ASSERT_NE(keyboard, nullptr);
        XTestFakeKeyEvent(keyboard, kRightAltKeycode, press ? True : False, CurrentTime);
        XFlush(keyboard);
    }

    HotkeySettingsView *show()
    {
        window = std::make_unique<SettingsWindow>(PaneContext{*files.settings, *files.models, platform});
        window->resize(720, 460);
        window->show();
        window->selectTab(SettingsTab::hotkey);
        EXPECT_TRUE(quillmere::test::windowExposed(window.get()));
        window->activateWindow();
        EXPECT_TRUE(waitUntil([&] { return window->isActiveWindow(); })) << "the window did not get the focus";
        return qobject_cast<HotkeySettingsView *>(window->detail());
    }
    // Holds Right Alt down and lets go: a whole dictation once the watch takes it.
    void dictate()
    {
        const int before = mic->starts;
        rightAlt(true);
        EXPECT_TRUE(waitUntil([&] { return mic->starts == before + 1; })) << "the hotkey dictates";
        rightAlt(false);
        EXPECT_TRUE(waitUntil([&] {
            return state.phase().kind() == RecordingPhase::Kind::ready && !manager->isProcessingMark();
        }));
    }
};

TEST(HotkeyPaneX11, RecordingTheHotkeyItselfStartsNoDictation)
{
    if (!displayAvailable())
        GTEST_SKIP() << "needs the test X server (run through scripts/test)";
    enum class End { recorded, cancelled, windowClosed };
    for (End end : {End::recorded, End::cancelled, End::windowClosed}) {
        SCOPED_TRACE(int(end));
        WatchedPane w;
        ASSERT_EQ(w.files.settings->hotkeyKeyCode(), 61);
        HotkeySettingsView *pane = w.show();
        ASSERT_NE(pane, nullptr);
        QTest::mouseClick(pane->recorder(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return pane->isRecording() && pane->recorder()->hasFocus(); }));
        ASSERT_TRUE(w.manager->isSuspended());
        switch (end) {
        case End::recorded:
            // Right Alt, the hotkey, pressed and released for the recorder.
            w.rightAlt(true);
            ASSERT_TRUE(waitUntil([&] { return !pane->isRecording(); }));
            EXPECT_TRUE(w.manager->isSuspended()) << "until the recorded key comes up";
            w.rightAlt(false);
            EXPECT_EQ(pane->findChild<QLabel *>(QStringLiteral("currentHotkey"))->text(), "Current: Right Alt");
            break;
        case End::cancelled: { // a click on another tab in the sidebar
            QListWidget *sidebar = w.window->sidebar();
            const QRect other = sidebar->visualItemRect(sidebar->item(int(SettingsTab::speechModels)));
            const QPoint at = sidebar->viewport()->mapToGlobal(other.center());
            ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                                 QStringLiteral("click"), QStringLiteral("1")}));
            break;
        }
        case End::windowClosed: w.window->close(); break;
        }
        ASSERT_TRUE(waitUntil([&] { return !w.manager->isSuspended(); })) << "the watch follows again";
        EXPECT_EQ(w.mic->starts, 0) << "no dictation while the recorder waited";
        // The key dictates again; had the recorder's press started one, this would be the second.
        w.dictate();
        EXPECT_EQ(w.mic->starts, 1);
    }
}

} // namespace
