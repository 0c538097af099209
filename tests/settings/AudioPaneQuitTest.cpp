// The Audio pane's device question waits on a worker for a sound server that says nothing
// when the application quits: the pane and the platform go, and the worker, let go later,
// still asks an audio system that is there.
#include "support/HeldAudioSystem.h"
#include "support/async.h"

#include "configuration/SettingsFeature.h"
#include "platform/UserDefaults.h"
#include "settings/AudioPane.h"

#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

TEST(AudioPaneQuit, AQuestionThatWaitsKeepsItsAudioSystemPastThePaneAndThePlatform)
{
    QTemporaryDir dir;
    UserDefaults defaults = UserDefaults::atFile(dir.filePath(QStringLiteral("defaults.ini")));
    SettingsFeature settings(defaults);
    FakeAudioScript script;
    AudioHold &hold = AudioHold::instance();
    {
        Platform platform;
        platform.audio = std::make_shared<HeldAudioSystem>(script);
        platform.desktop = std::make_shared<FakeDesktop>();
        auto pane = std::make_unique<AudioSettingsView>(settings, platform);
        pane->show();
        ASSERT_TRUE(waitUntil([&] { return hold.asked.load(); }));
    }
    hold.release();
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_FALSE(hold.askedAfterEnd);
    EXPECT_TRUE(waitUntil([&] { return hold.ended.load(); })) << "let go once it has its answer";
}
