// The Hotkey pane on the test X server: a key recorded with real key presses is stored, and
// the running hotkey watch (the real X11 key source) starts a dictation with the new key.
#include "PaneDevices.h"
#include "dictation/Fakes.h"
#include "statusui/ShellFixture.h"

#include "configuration/SettingsFeature.h"
#include "dictation/HotkeyManager.h"
#include "dictation/RecordingCoordinator.h"
#include "dictation/RecordingState.h"
#include "platform/Platform.h"
#include "platform/x11/LinuxPlatform.h"
#include "settings/HotkeyPane.h"
#include "settings/HotkeyRecorder.h"
#include "settings/SettingsWindow.h"

#include <QLabel>
#include <QProcess>
#include <gtest/gtest.h>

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
    HotkeyManager manager(coordinator, settings, nullptr, platform.makeKeyEventSource());
    manager.registerHotkey();

    SettingsWindow window(PaneContext{settings, *f.models, platform});
    window.resize(720, 460);
    window.show();
    window.selectTab(SettingsTab::hotkey);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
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
    // Let the watch settle after the recorded key's own release.
    QTest::qWait(200);
    ASSERT_EQ(mic->starts, 0);

    // The old key no longer starts anything; the new one does.
    ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("Alt_R")}));
    ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("Alt_R")}));
    QTest::qWait(300);
    EXPECT_EQ(mic->starts, 0);
    ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("Control_L")}));
    EXPECT_TRUE(waitUntil([&] { return state.phase().kind() == RecordingPhase::Kind::recording; }));
    ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("Control_L")}));
    EXPECT_TRUE(waitUntil([&] { return state.phase().kind() == RecordingPhase::Kind::ready && !manager.isProcessingMark(); }));
    EXPECT_EQ(mic->starts, 1);
}

} // namespace
