// The wizard's microphone step over the real sound system, with a sound server of the test's
// own that is not running when the step comes on screen and starts while it is shown.
#include "WizardFixture.h"
#include "support/PrivateSoundServer.h"
#include "support/async.h"

#include "platform/x11/PulseAudioSystem.h"
#include "setup/MicrophoneStepView.h"

#include <QComboBox>
#include <QLabel>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace quillmere;
using namespace quillmere::test;
using namespace std::chrono_literals;

namespace {

QString noticeOf(const WizardFixture &w)
{
    const auto *notice = w.window()->findChild<QLabel *>(QStringLiteral("deniedNotice"));
    return notice && notice->isVisible() ? notice->text() : QString();
}

TEST(MicrophoneStepSoundServer, SaysTheServerIsNotRunningAndGoesOnOnceItIsBack)
{
    if (!std::getenv("QUILLMERE_TEST_MIC_FIFO"))
        GTEST_SKIP() << "needs pulseaudio (run through scripts/test)";
    PrivateSoundServer server;
    ASSERT_TRUE(server.running()) << server.log().toStdString();
    server.stop();

    WizardFixture w;
    w.desk.platform.audio = std::make_shared<PulseAudioSystem>();
    w.open();
    w.goTo(SetupStep::microphone);
    EXPECT_TRUE(waitUntil([&] { return !noticeOf(w).isEmpty(); })) << "the step says why";
    EXPECT_EQ(noticeOf(w), "The sound server is not running: nothing can be recorded.\n"
                           "This step goes on by itself once it is back.");
    EXPECT_FALSE(w.button("continue")->isEnabled());
    EXPECT_EQ(w.window()->findChild<QPushButton *>(QStringLiteral("openSoundSettings")), nullptr)
        << "the sound settings show nothing without a server";
    w.shot(QStringLiteral("microphone-without-sound-server"));

    // Started while the step is shown: picked up without a click.
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    EXPECT_TRUE(waitUntil([&] { return w.window()->findChild<QWidget *>(QStringLiteral("granted")) != nullptr; }, 60s));
    EXPECT_TRUE(w.state().requirements().microphone);
    EXPECT_TRUE(waitUntil([&] { return w.button("continue")->isEnabled(); }));
    auto *picker = w.window()->findChild<QComboBox *>(QStringLiteral("microphonePicker"));
    ASSERT_NE(picker, nullptr);
    EXPECT_GE(picker->findData(QStringLiteral("fifo_mic")), 1);
    w.shot(QStringLiteral("microphone-sound-server-back"));
}

} // namespace
