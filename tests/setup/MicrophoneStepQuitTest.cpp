// The wizard's microphone step asks the sound server on a worker; when the application quits
// while a server that says nothing holds that question, the step, the wizard's state and the
// platform go, and the worker, let go later, still asks an audio system that is there.
#include "setup/MicrophoneStepView.h"
#include "setup/SetupState.h"
#include "statusui/ShellFixture.h"
#include "support/HeldAudioSystem.h"
#include "support/async.h"

#include <QThreadPool>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

TEST(MicrophoneStepQuit, AQuestionThatWaitsKeepsItsAudioSystemPastTheStepAndThePlatform)
{
    ShellFixture shell;
    AudioHold &hold = AudioHold::instance();
    {
        Platform platform = shell.platform;
        platform.audio = std::make_shared<HeldAudioSystem>(shell.fakes.audioScript);
        SetupState state(*shell.settings, *shell.models, platform);
        auto step = std::make_unique<MicrophoneStepView>(state, *shell.settings, platform.audio.get(),
                                                         platform.desktop.get());
        ASSERT_TRUE(waitUntil([&] { return hold.asked.load(); }));
    }
    hold.release();
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_FALSE(hold.askedAfterEnd);
    EXPECT_TRUE(waitUntil([&] { return hold.ended.load(); })) << "let go once it has its answer";
}
