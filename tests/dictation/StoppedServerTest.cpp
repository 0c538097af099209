// A sound server stopped with SIGSTOP (a wedged server: its socket takes the connection and
// nothing answers), on a server of the test's own: the capture, the press and the stop never
// wait for it on the main thread, and each says in words what went wrong once the bound has
// passed.
#include "Fakes.h"
#include "MicFeeder.h"
#include "support/PrivateSoundServer.h"
#include "support/async.h"

#include "configuration/SettingsFeature.h"
#include "dictation/AudioCapture.h"
#include "dictation/HotkeyManager.h"
#include "dictation/RecordingCoordinator.h"
#include "platform/UserDefaults.h"
#include "platform/x11/PulseAudioSystem.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;
using namespace std::chrono_literals;

namespace {

#define REQUIRE_MIC()                                                                     \
    if (!micFifo())                                                                       \
    GTEST_SKIP() << "QUILLMERE_TEST_MIC_FIFO is not set (run through scripts/test)"

const QString silent = QStringLiteral("The sound server does not answer");

// Main-loop turns while it lives: they stop while the main thread is held.
struct MainLoopTurns {
    MainLoopTurns()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] { ++turns; });
        timer.start(10);
    }
    QTimer timer;
    int turns = 0;
};

TEST(StoppedSoundServer, ACaptureStartsWithoutWaitingAndEndsInWordsOnceTheBoundHasPassed)
{
    REQUIRE_MIC();
    PrivateSoundServer server;
    ASSERT_TRUE(server.running()) << server.log().toStdString();
    PulseAudioSystem sound;
    QTemporaryDir dir;
    SettingsFeature settings(UserDefaults::atFile(dir.filePath("defaults.ini")));
    // A stored device: the start used to list the devices first, and wait twice.
    settings.setSelectedDeviceID(QStringLiteral("fifo_mic"));
    AudioCapture capture(sound, &settings);

    server.pause();
    capture.startRecording();
    // Had the start waited for the server, it would have ended (or thrown) by now.
    EXPECT_TRUE(capture.isRecording());
    EXPECT_FALSE(capture.isOpen());
    EXPECT_EQ(capture.endedEarly(), "") << "still opening";
    MainLoopTurns loop;
    ASSERT_TRUE(waitUntil([&] { return !capture.endedEarly().isEmpty(); }, 60s));
    EXPECT_EQ(capture.endedEarly(), silent);
    EXPECT_GT(loop.turns, 10) << "the main loop ran while the server was asked";
    const CapturedAudio audio = runTask(capture.finishRecording());
    EXPECT_EQ(audio.interruption, silent);
    EXPECT_TRUE(audio.samples.empty());

    // Let go, the server answers again and the next start records from the stored device.
    server.resume();
    capture.startRecording();
    ASSERT_TRUE(waitUntil([&] { return capture.isOpen(); }, 60s)) << capture.endedEarly().toStdString();
    const std::vector<qint16> fed = toneThenSilence(0.2, 0.4, 0.1);
    MicFeeder(fed, 100, server.fifo()).wait();
    ASSERT_TRUE(waitUntil([&] { return capture.receivedSamples() >= fed.size(); }));
    const CapturedAudio again = runTask(capture.finishRecording());
    EXPECT_EQ(again.interruption, "");
    EXPECT_EQ(again.samples.size(), fed.size());
}

// The pipeline's coordinator and hotkey watcher over the real capture of a stopped server.
struct StoppedServerDictation {
    StoppedServerDictation()
    {
        settings = std::make_unique<SettingsFeature>(UserDefaults::atFile(dir.filePath("defaults.ini")));
        settings->setSelectedDeviceID(QStringLiteral("fifo_mic"));
        auto paster = std::make_unique<FakePaster>();
        pasted = paster.get();
        coordinator = std::make_unique<RecordingCoordinator>(
            state, std::make_unique<AudioCapture>(sound, settings.get()), std::move(paster),
            std::make_unique<FakeServices>(script));
        auto source = std::make_unique<FakeKeySource>();
        key = source.get();
        manager = std::make_unique<HotkeyManager>(*coordinator, *settings, &feedback, std::move(source));
        ::testing::internal::CaptureStdout();
        manager->registerHotkey();
        ::testing::internal::GetCapturedStdout();
    }

    PrivateSoundServer server;
    PulseAudioSystem sound;
    QTemporaryDir dir;
    std::unique_ptr<SettingsFeature> settings;
    RecordingState state;
    ServiceScript script;
    FakePaster *pasted = nullptr;
    FakeFeedback feedback;
    FakeKeySource *key = nullptr;
    std::unique_ptr<RecordingCoordinator> coordinator;
    std::unique_ptr<HotkeyManager> manager;
};

constexpr quint64 alt = 0x80000;

TEST(StoppedSoundServer, APressIsAnsweredAtOnceAndTheDictationFailsInWordsAfterTheBound)
{
    REQUIRE_MIC();
    StoppedServerDictation d;
    ASSERT_TRUE(d.server.running()) << d.server.log().toStdString();
    d.server.pause();

    ::testing::internal::CaptureStdout();
    d.key->send(61, alt, false);
    // The press's work is queued on the main loop; once it ran, the tray and the indicator
    // show the recording while the microphone is still being opened.
    ASSERT_TRUE(waitUntil([&] { return d.feedback.calls.contains("show"); }));
    EXPECT_EQ(d.state.phase().kind(), RecordingPhase::Kind::recording) << d.state.phase().description().toStdString();
    EXPECT_TRUE(d.manager->isRecordingMark());

    ASSERT_TRUE(waitUntil([&] { return d.state.phase().isError(); }, 60s));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.state.phase().error()->message(), "Audio capture failed: " + silent);
    EXPECT_FALSE(d.manager->isRecordingMark()) << "the hold is over for the watcher";
    EXPECT_EQ(d.feedback.calls, (QStringList{"icon1", "show", "icon0", "hide"}));
    EXPECT_EQ(d.feedback.notices, QStringList{"Audio capture failed: " + silent});
    EXPECT_EQ(out, "Starting recording...\n"
                   "[Recording] Audio capture failed: The sound server does not answer\n"
                   "Failed to start recording\n");
    // The key's release finds nothing to stop.
    d.key->send(61, 0, true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(d.manager->isProcessingMark());
    EXPECT_TRUE(d.script.received.empty()) << "nothing was transcribed";
}

// Stopped during a hold, after the speech: the release's stop waits on a worker, the main loop
// goes on (the phase still recording meanwhile), and the speech is pasted once it answers.
TEST(StoppedSoundServer, AServerStoppedDuringTheHoldHoldsOnlyAWorkerAtTheRelease)
{
    REQUIRE_MIC();
    StoppedServerDictation d;
    ASSERT_TRUE(d.server.running()) << d.server.log().toStdString();
    d.key->send(61, alt, false);
    ASSERT_TRUE(waitUntil([&] { return d.coordinator->audioCapture().isOpen(); }, 60s));
    const std::vector<qint16> fed = toneThenSilence(0.3, 0.4, 0.0);
    MicFeeder(fed, 100, d.server.fifo()).wait();
    ASSERT_TRUE(waitUntil([&] { return d.coordinator->audioCapture().receivedSamples() >= fed.size(); }));

    d.server.pause();
    d.key->send(61, 0, true);
    MainLoopTurns loop;
    EXPECT_TRUE(waitUntil([&] { return loop.turns >= 20; }));
    EXPECT_EQ(d.state.phase().kind(), RecordingPhase::Kind::recording) << "the stop is still asking the server";
    EXPECT_TRUE(d.manager->isProcessingMark());

    d.server.resume();
    ASSERT_TRUE(waitUntil([&] { return !d.pasted->pasted.empty(); }, 60s)) << d.state.phase().description().toStdString();
    EXPECT_GE(d.script.received.size(), fed.size()) << "every fed sample reached the transcription";
}

} // namespace
