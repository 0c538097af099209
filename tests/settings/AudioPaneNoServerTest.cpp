// The Audio pane in a session without a sound server (ctest points PULSE_SERVER at nothing):
// one log line each time the pane comes on screen (the meter tries again without another),
// a still meter, a working picker, and a red line that says nothing can be recorded.
#include "statusui/ShellFixture.h"
#include "support/async.h"

#include "configuration/SettingsFeature.h"
#include "platform/Platform.h"
#include "platform/x11/LinuxPlatform.h"
#include "settings/AudioPane.h"
#include "ui/ErrorCaption.h"

#include <QComboBox>
#include <QLabel>
#include <QTimer>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// Until the meter's capture has failed and the pane waits to try again.
void expectWaitingForInput(const AudioSettingsView &pane)
{
    EXPECT_TRUE(waitUntil([&] { return pane.isWaitingForInput() && !pane.isLookingForDevices(); }));
}

TEST(AudioPaneWithoutSoundServer, LogsOnceEachTimeItComesOnScreen)
{
    ShellFixture shell;
    shell.settings->setSelectedDeviceID(QStringLiteral("fifo_mic"));
    const Platform platform = linuxPlatform();
    const QString line = QStringLiteral("Failed to start audio capture for level meter: ");

    testing::internal::CaptureStdout();
    AudioSettingsView pane(*shell.settings, platform);
    pane.show();
    expectWaitingForInput(pane);
    EXPECT_FALSE(pane.isMetering());
    EXPECT_EQ(pane.findChild<QLabel *>(QStringLiteral("levelText"))->text(), "0%");
    EXPECT_EQ(pane.findChild<QLabel *>(QStringLiteral("currentDevice"))->text(), "Current: Unknown");
    auto *problem = pane.findChild<ErrorCaption *>(QStringLiteral("recordingProblem"));
    ASSERT_NE(problem, nullptr);
    EXPECT_TRUE(problem->isVisible());
    EXPECT_TRUE(problem->text() == "The sound server is not available: nothing can be recorded"
                || problem->text() == "No audio input device is available: nothing can be recorded")
        << problem->text().toStdString();
    auto *picker = pane.findChild<QComboBox *>(QStringLiteral("microphonePicker"));
    EXPECT_EQ(picker->itemText(0), "System Default");
    picker->setCurrentIndex(0);
    EXPECT_EQ(shell.settings->selectedDeviceID(), "") << "the picker keeps working";
    EXPECT_EQ(pane.findChild<QLabel *>(QStringLiteral("currentDevice"))->text(), "Current: System Default");
    expectWaitingForInput(pane);
    // A try again after the interval logs nothing more.
    const QTimer *levelTimer = pane.findChild<QTimer *>(QStringLiteral("levelTimer"));
    ASSERT_NE(levelTimer, nullptr);
    EXPECT_TRUE(waitUntil([&] { return !pane.isWaitingForInput(); }));
    expectWaitingForInput(pane);
    pane.hide();
    pane.show();
    expectWaitingForInput(pane);
    EXPECT_TRUE(problem->isVisible()) << "said again each time";
    const QString out = QString::fromStdString(testing::internal::GetCapturedStdout());

    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Two entries, and the device change in between restarts the meter once more.
    ASSERT_EQ(lines.size(), 3) << out.toStdString();
    for (const QString &logged : lines) {
        EXPECT_TRUE(logged.startsWith(line)) << logged.toStdString();
        EXPECT_GT(logged.size(), line.size() + 4) << "the reason follows";
    }
}

} // namespace
