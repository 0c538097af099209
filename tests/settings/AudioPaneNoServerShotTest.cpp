// The Audio pane without a sound server (ctest points PULSE_SERVER at nothing), as a user
// sees it on the test X server: the red line under the device says nothing can be recorded.
#include "statusui/ShellFixture.h"

#include "configuration/SettingsFeature.h"
#include "platform/Platform.h"
#include "platform/x11/LinuxPlatform.h"
#include "settings/AudioPane.h"
#include "settings/UiTestSupport.h"
#include "ui/ErrorCaption.h"

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

TEST(AudioPaneWithoutSoundServer, SaysNothingCanBeRecorded)
{
    ShellFixture shell;
    const Platform platform = linuxPlatform();
    AudioSettingsView pane(*shell.settings, platform);
    pane.resize(460, 300);
    pane.show();
    auto *problem = pane.findChild<ErrorCaption *>(QStringLiteral("recordingProblem"));
    ASSERT_NE(problem, nullptr);
    ASSERT_TRUE(waitUntil([&] { return problem->isVisible(); }));
    EXPECT_TRUE(problem->text().endsWith(QStringLiteral(": nothing can be recorded"))) << problem->text().toStdString();
    EXPECT_EQ(pane.recordingProblem(), problem->text());
    screenshot(&pane, QStringLiteral("audio-pane-without-sound-server"));
}

} // namespace
