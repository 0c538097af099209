// The Diagnostics pane over a fake sound system and player, with the real factories and
// remote clients against loopback servers: states, messages, the pipeline's outcomes, the
// newest run's results only, playback and its files, and what leaving the pane ends.
#include "PanesWorld.h"
#include "UiTestSupport.h"
#include "support/async.h"

#include "platform/NetworkAccess.h"
#include "settings/DiagnosticsPane.h"
#include "ui/WaveformView.h"

#include <QGroupBox>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// A missing label gives a text such as "<no rate>" in place of a null pointer, so the comparison
// fails and names the label that was looked for.
std::string textOf(const QWidget &pane, const char *name)
{
    auto *label = pane.findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text().toStdString() : std::string("<no ") + name + ">";
}

QPushButton *button(const QWidget &pane, const char *name)
{
    return pane.findChild<QPushButton *>(QString::fromLatin1(name));
}

// isHidden() tells whether the box itself was hidden, whatever its parents or the scroll position
// do, so it can be asked without the box being in view.
bool errorsShown(const QWidget &pane)
{
    return !pane.findChild<QGroupBox *>(QStringLiteral("errorsBox"))->isHidden();
}

// One test recording of the fake input's clip; waits for its run when one starts.
void recordClip(DiagnosticsView &pane, bool waitForRun = true)
{
    // Two toggles without a wait between them are enough, since the fake input gives its scripted
    // clip however short the recording was. Pass false when no run will start, as with an empty
    // clip, or when the run's answer is held: waiting for runEnded would then time out. The spy is
    // there before Stop so that a quick run is not missed.
    QSignalSpy ended(&pane, &DiagnosticsView::runEnded);
    pane.toggleRecording();
    ASSERT_TRUE(pane.isRecording());
    pane.toggleRecording();
    ASSERT_FALSE(pane.isRecording());
    // The clip is handed over off the main thread.
    ASSERT_TRUE(waitUntil([&] { return !pane.isFinishing(); }));
    if (waitForRun) {
        ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }));
    }
}

// What the players the pane made were asked, kept beyond each player's life.
struct PlayerLog {
    QStringList played;
    int stops = 0;
    // Copied into each player when it is made, so it has to be set before the playback starts; a
    // later change does not reach a player already made.
    std::optional<QString> failure;
    FakeAudioPlayer *last = nullptr;  // valid while its playback lasts
};

class LoggedPlayer : public FakeAudioPlayer {
public:
    explicit LoggedPlayer(PlayerLog &log) : m_log(log) { failure = log.failure; }
    ~LoggedPlayer() override
    {
        // Clears the pointer only if it still means this player: when the next player was made
        // before this one went, last already points to the newer one and has to stay.
        if (m_log.last == this)
            m_log.last = nullptr;
    }
    bool play(const QString &path, QString *error) override
    {
        m_log.played.push_back(path);
        return FakeAudioPlayer::play(path, error);
    }
    void stop() override
    {
        ++m_log.stops;
        FakeAudioPlayer::stop();
    }

private:
    // The log has to outlive the players, which the fixture sees to by declaring it before the
    // pane.
    PlayerLog &m_log;
};

// The pane is declared last and so destroyed first, while the servers, the player log and the
// base's settings, models and platform still stand. The base class goes after all of these
// members.
struct DiagnosticsFixture : PanesWorld {
    TranscriptionScript speech;
    FakeHttpServer chat;
    PlayerLog players;
    std::unique_ptr<DiagnosticsView> pane;

    DiagnosticsFixture()
    {
        // 4800 samples at 48000 Hz are a tenth of a second of sound; the tests below that expect
        // "Samples: 4800" or a file with 4800 * 2 bytes of sound count on it.
        fakes.audioScript.audio = {std::vector<float>(4800, 0.25f), 48000};
        // Set before the pane is built from the platform. The lambda holds this, so the fixture
        // must not be copied or moved; last points to the newest player until that player's
        // destructor clears it.
        platform.makeAudioPlayer = [this] {
            auto player = std::make_unique<LoggedPlayer>(players);
            players.last = player.get();
            return std::unique_ptr<AudioPlayer>(std::move(player));
        };
        pane = std::make_unique<DiagnosticsView>(settings, models, platform);
        pane->resize(560, 700);
        pane->show();
    }
};

TEST(DiagnosticsPane, FreshPaneShowsNothingRecorded)
{
    DiagnosticsFixture f;
    const DiagnosticsView &pane = *f.pane;
    EXPECT_EQ(textOf(pane, "samples"), "Samples: 0");
    EXPECT_EQ(textOf(pane, "rate"), "Rate: \u2014") << "no rate before there is a clip";
    EXPECT_EQ(textOf(pane, "duration"), "Duration: 0.00s");
    EXPECT_EQ(textOf(pane, "size"), "Size: 0 B");
    EXPECT_EQ(textOf(pane, "rawTranscription"), "No transcription yet");
    EXPECT_EQ(textOf(pane, "correctedTranscription"), "No correction yet");
    EXPECT_FALSE(errorsShown(pane));
    EXPECT_EQ(button(pane, "recordButton")->text(), "Start Recording");
    EXPECT_EQ(button(pane, "playButton")->text(), "Play Recording");
    EXPECT_FALSE(button(pane, "playButton")->isEnabled());
    EXPECT_FALSE(pane.findChild<QLabel *>(QStringLiteral("recordingDuration"))->isVisibleTo(&pane));
    EXPECT_EQ(f.fakes.audioScript.starts, 0) << "nothing records before the user asks";
}

TEST(DiagnosticsPane, RecordingCountsTicksAndShowsTheClip)
{
    DiagnosticsFixture f;
    useRemoteProviders(f.settings, f.speech.server.endpoint());
    f.fakes.audioScript.audio = {std::vector<float>(44100, 0.5f), 44100};
    DiagnosticsView &pane = *f.pane;
    pane.toggleRecording();
    ASSERT_TRUE(pane.isRecording());
    EXPECT_EQ(button(pane, "recordButton")->text(), "Stop Recording");
    EXPECT_TRUE(waitUntil([&] { return pane.recordingDuration() >= 0.25; }));
    EXPECT_EQ(textOf(pane, "recordingDuration").back(), 's');
    EXPECT_TRUE(pane.findChild<QLabel *>(QStringLiteral("recordingDuration"))->isVisibleTo(&pane));

    QSignalSpy ended(&pane, &DiagnosticsView::runEnded);
    pane.toggleRecording();
    EXPECT_EQ(button(pane, "recordButton")->text(), "Start Recording");
    ASSERT_TRUE(waitUntil([&] { return !pane.isFinishing(); }));
    // The figures follow from 44100 samples at 44100 Hz: one second, and at four bytes for a float
    // sample 176400 bytes, which divided by 1024 gives 172.3 KB. They describe the clip as
    // captured; what goes to the server is smaller.
    EXPECT_EQ(textOf(pane, "samples"), "Samples: 44100");
    EXPECT_EQ(textOf(pane, "rate"), "Rate: 44100 Hz");
    EXPECT_EQ(textOf(pane, "duration"), "Duration: 1.00s");
    EXPECT_EQ(textOf(pane, "size"), "Size: 172.3 KB");
    EXPECT_EQ(pane.findChild<AudioWaveformView *>()->samples().size(), 44100u);
    EXPECT_TRUE(button(pane, "playButton")->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }));
    EXPECT_EQ(textOf(pane, "rawTranscription"), "hello from the loopback");
    // Resampled once to 16 kHz before it went out: 16000 samples of 16-bit PCM.
    EXPECT_EQ(f.speech.lastFileSize.load(), 44u + 16000u * 2u);
    EXPECT_EQ(textOf(pane, "correctedTranscription"), "No correction yet") << "correction is off";
    EXPECT_FALSE(errorsShown(pane));

    // Cleared, the clip's rate goes with it.
    button(pane, "clearAllButton")->click();
    EXPECT_EQ(textOf(pane, "samples"), "Samples: 0");
    EXPECT_EQ(textOf(pane, "rate"), "Rate: \u2014");
}

// A clip without samples says why: a capture whose sound server went away names it.
TEST(DiagnosticsPane, AnEmptyClipSaysWhyItIsEmpty)
{
    struct Case {
        QString interruption;
        std::string error;
    };
    for (const Case &c : {Case{"", "No audio captured"},
                          Case{"The sound server went away", "No audio captured: The sound server went away"}}) {
        SCOPED_TRACE(c.error);
        DiagnosticsFixture f;
        f.fakes.audioScript.audio = {{}, 48000, c.interruption};
        QSignalSpy ended(f.pane.get(), &DiagnosticsView::runEnded);
        recordClip(*f.pane, false);
        EXPECT_EQ(f.pane->errorMessage().toStdString(), c.error);
        EXPECT_EQ(textOf(*f.pane, "errorMessage"), c.error);
        EXPECT_EQ(textOf(*f.pane, "samples"), "Samples: 0");
        // Delivers what is still queued, so that a runEnded on its way would be seen before the
        // spy is checked.
        QCoreApplication::processEvents();
        EXPECT_TRUE(ended.isEmpty()) << "no run on nothing";
    }
}

TEST(DiagnosticsPane, StartFailureThenSuccess)
{
    DiagnosticsFixture f;
    DiagnosticsView &pane = *f.pane;
    f.fakes.audioScript.startFailure = QStringLiteral("The sound server is not available");
    pane.toggleRecording();
    EXPECT_FALSE(pane.isRecording());
    EXPECT_EQ(textOf(pane, "errorMessage"), "Failed to start recording: The sound server is not available");
    EXPECT_TRUE(errorsShown(pane));
    EXPECT_EQ(button(pane, "recordButton")->text(), "Start Recording");

    f.fakes.audioScript.startFailure.reset();
    // The same pane is used again, so the error left by the failed start is still shown when this
    // one begins.
    pane.toggleRecording();
    EXPECT_TRUE(pane.isRecording());
    EXPECT_FALSE(errorsShown(pane)) << "a new start clears the error first";
    EXPECT_EQ(pane.errorMessage().toStdString(), "");
}

TEST(DiagnosticsPane, EmptyClipRunsNothing)
{
    DiagnosticsFixture f;
    // The provider is set up so that a run on the empty clip would reach the server and be
    // counted; without it the zero below would prove nothing.
    useRemoteProviders(f.settings, f.speech.server.endpoint());
    f.fakes.audioScript.audio = {{}, 48000};
    recordClip(*f.pane, false);
    EXPECT_EQ(f.pane->errorMessage().toStdString(), "No audio captured");
    EXPECT_EQ(textOf(*f.pane, "samples"), "Samples: 0");
    settle();
    EXPECT_EQ(f.speech.requests.load(), 0);
    // A clip with sound after it takes the same way to the server: once its run has ended,
    // a run of the empty clip would have asked first.
    f.fakes.audioScript.audio = {std::vector<float>(4800, 0.25f), 48000};
    recordClip(*f.pane);
    EXPECT_EQ(f.speech.requests.load(), 1) << "only the clip with sound is sent";
}

// The pipeline's outcomes, each with what the three boxes show.
struct PipelineCase {
    // Becomes the end of the test's name, where GoogleTest takes letters, digits and underscores.
    const char *name;
    bool speechProvider;
    int speechStatus;
    bool correctionEnabled;
    // Counts only together with speechProvider, as the chat address is passed in the same call.
    bool chatProvider;
    int chatStatus;
    const char *raw;
    const char *corrected;
    // Empty when the Errors box has to stay hidden; the test reads that from the first character.
    const char *error;
    const char *chatText = "I have an apple.";
};

class Pipeline : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(Pipeline, BoxesShowTheOutcome)
{
    const PipelineCase &c = GetParam();
    DiagnosticsFixture f;
    if (c.speechProvider)
        useRemoteProviders(f.settings, f.speech.server.endpoint(), c.chatProvider ? f.chat.url("/v1") : QString());
    f.speech.answer = [status = c.speechStatus](int) {
        return status == 200 ? std::pair<int, std::string>{200, R"({"text":"i has a apple"})"}
                             : std::pair<int, std::string>{status, R"({"error":{"message":"busy"}})"};
    };
    f.chat.respond(c.chatStatus == 200 ? chatReply(c.chatText)
                                       : ScriptedResponse::json(c.chatStatus, R"({"error":{"message":"overloaded"}})"));
    f.settings.setCorrectionEnabled(c.correctionEnabled);

    // Waits for runEnded in all the cases, so a run also has to end with that signal when a
    // provider is missing or a service refuses.
    recordClip(*f.pane);
    EXPECT_EQ(textOf(*f.pane, "rawTranscription"), c.raw);
    EXPECT_EQ(textOf(*f.pane, "correctedTranscription"), c.corrected);
    EXPECT_EQ(f.pane->errorMessage().toStdString(), c.error);
    EXPECT_EQ(errorsShown(*f.pane), *c.error != 0);
}

INSTANTIATE_TEST_SUITE_P(
    DiagnosticsPane, Pipeline,
    ::testing::Values(
        PipelineCase{"noSpeechProvider", false, 200, false, false, 200, "No transcription yet", "No correction yet",
                     "ASR not configured: ASR provider not configured"},
        PipelineCase{"transcriptionFails", true, 500, true, true, 200, "No transcription yet", "No correction yet",
                     "Transcription failed: API error: The server failed with an internal error (HTTP 500): busy"},
        PipelineCase{"correctionOff", true, 200, false, true, 200, "i has a apple", "No correction yet", ""},
        PipelineCase{"noCorrectionService", true, 200, true, false, 200, "i has a apple", "LLM not configured", ""},
        PipelineCase{"correctionFails", true, 200, true, true, 529, "i has a apple",
                     "Correction failed: API error: The server is overloaded (HTTP 529): overloaded", ""},
        PipelineCase{"corrected", true, 200, true, true, 200, "i has a apple", "I have an apple.", ""},
        PipelineCase{"preambleStripped", true, 200, true, true, 200, "i has a apple", "I have an apple.", "",
                     "The corrected text is: I have an apple."},
        PipelineCase{"correctionDiscarded", true, 200, true, true, 200, "i has a apple",
                     "Correction discarded: 2 of 4 words lost, 0 changed, 0 added\n\ni has a apple", "", "I have."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DiagnosticsPane, ClearAllDuringRecordingKeepsRecording)
{
    DiagnosticsFixture f;
    useRemoteProviders(f.settings, f.speech.server.endpoint());
    recordClip(*f.pane);
    ASSERT_EQ(textOf(*f.pane, "rawTranscription"), "hello from the loopback");

    f.pane->toggleRecording();
    button(*f.pane, "clearAllButton")->click();
    EXPECT_TRUE(f.pane->isRecording());
    EXPECT_EQ(textOf(*f.pane, "rawTranscription"), "No transcription yet");
    EXPECT_EQ(textOf(*f.pane, "samples"), "Samples: 0");
    QSignalSpy ended(f.pane.get(), &DiagnosticsView::runEnded);
    f.pane->toggleRecording();
    ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }));
    EXPECT_EQ(textOf(*f.pane, "rawTranscription"), "hello from the loopback");
    EXPECT_EQ(textOf(*f.pane, "samples"), "Samples: 4800");
}

// A run that ends after a newer clip was recorded would fill the newer clip's boxes with
// the old clip's text.
TEST(DiagnosticsPane, OnlyTheNewestRunShowsItsResults)
{
    // Both held answers are declared before the fixture, so they outlive its speech server, whose
    // handler waits on them.
    HeldAnswer first;
    HeldAnswer older;
    DiagnosticsFixture f;
    useRemoteProviders(f.settings, f.speech.server.endpoint());
    // Requests are numbered from 1 over the life of the server: here 1 is held and 2 is answered
    // at once; in the second half 3 is held and 4 answered. The test waits for each held request
    // to arrive before it records the next clip, or the numbers could fall to the wrong clips.
    f.speech.answer = [&](int request) { return request == 1 ? first.text("first clip") : answerText("second clip"); };
    DiagnosticsView &pane = *f.pane;
    QSignalSpy ended(&pane, &DiagnosticsView::runEnded);
    recordClip(pane, false);
    const quint64 firstRun = pane.newestRun();
    ASSERT_TRUE(waitUntil([&] { return f.speech.requests.load() == 1; }));
    pane.toggleRecording();  // the next clip starts while the first is still transcribed
    first.release();
    ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }));
    // runEnded carries the number of the run that ended. takeFirst() also empties the spy, so the
    // next wait is for the second run.
    EXPECT_EQ(ended.takeFirst().at(0).toULongLong(), firstRun);
    EXPECT_EQ(textOf(pane, "rawTranscription"), "No transcription yet") << "the old run wrote into the new clip";
    pane.toggleRecording();
    ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }));
    EXPECT_EQ(textOf(pane, "rawTranscription"), "second clip");

    // Runs that overlap: the older ends last and must not replace the newer one's text.
    f.speech.answer = [&](int request) { return request == 3 ? older.text("older") : answerText("newer"); };
    ended.clear();
    recordClip(pane, false);
    ASSERT_TRUE(waitUntil([&] { return f.speech.requests.load() == 3; }));
    recordClip(pane, false);
    ASSERT_TRUE(waitUntil([&] { return ended.size() == 1; })) << "the newer run ends first";
    EXPECT_EQ(textOf(pane, "rawTranscription"), "newer");
    older.release();
    // The older run still reports its end although its text is dropped, which gives the test a
    // point at which to look.
    ASSERT_TRUE(waitUntil([&] { return ended.size() == 2; }));
    EXPECT_EQ(textOf(pane, "rawTranscription"), "newer");
}

// Leaving the pane during a test recording would leave the microphone open.
TEST(DiagnosticsPane, LeavingEndsRecordingPlaybackAndRun)
{
    HeldAnswer late;
    DiagnosticsFixture f;
    useRemoteProviders(f.settings, f.speech.server.endpoint());
    f.pane->toggleRecording();
    ASSERT_TRUE(f.pane->isRecording());
    ASSERT_EQ(f.fakes.audioScript.stops, 0);
    f.pane.reset();
    EXPECT_EQ(f.fakes.audioScript.dropped, 1) << "the capture is ended when the pane goes";

    // A playback and a run under way when the pane goes.
    f.speech.answer = [&](int) { return late.text("late"); };
    // Once the pane is gone its runEnded can no longer be received, so the end of the
    // transcription is watched on the shared network manager. The spy stands before the request
    // goes out and expects one reply.
    QSignalSpy answered(sharedNetworkAccessManager(), &QNetworkAccessManager::finished);
    f.pane = std::make_unique<DiagnosticsView>(f.settings, f.models, f.platform);
    recordClip(*f.pane, false);
    ASSERT_TRUE(waitUntil([&] { return f.speech.requests.load() == 1; }));
    f.pane->playRecording();
    ASSERT_TRUE(f.pane->isPlaying());
    ASSERT_EQ(f.temp.playbackFiles().size(), 1);
    ASSERT_TRUE(f.players.last && f.players.last->playing);
    f.pane.reset();
    EXPECT_EQ(f.players.stops, 1) << "the player is stopped";
    EXPECT_EQ(f.temp.playbackFiles(), QStringList()) << "and its file removed";
    // The transcription under way finishes with nothing to show it in.
    late.release();
    ASSERT_TRUE(waitUntil([&] { return answered.count() == 1; }));
    QCoreApplication::processEvents();  // the task's continuation after its reply
}

TEST(DiagnosticsPane, PlaybackPlaysAPrivateFileAndRemovesIt)
{
    DiagnosticsFixture f;
    DiagnosticsView &pane = *f.pane;
    recordClip(pane);
    QPushButton *play = button(pane, "playButton");
    ASSERT_TRUE(play->isEnabled());
    play->click();
    EXPECT_TRUE(pane.isPlaying());
    EXPECT_EQ(play->text(), "Playing...");
    EXPECT_FALSE(play->isEnabled());
    FakeAudioPlayer *player = f.players.last;
    ASSERT_NE(player, nullptr);
    ASSERT_EQ(f.players.played.size(), 1);
    const QString file = f.players.played[0];
    EXPECT_EQ(file, pane.playbackFile());
    EXPECT_EQ(QFileInfo(file).absolutePath(), f.temp.path());
    EXPECT_TRUE(QFileInfo(file).fileName().startsWith("quillmere_"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the user's voice is readable by the user only";
    // 44 bytes of header and 4800 samples of two bytes make 9644. At 16 kHz there would be 1600
    // samples and 3244 bytes, so the size shows that playback does not use the resampled sound.
    EXPECT_EQ(info.st_size, 44 + 4800 * 2) << "16-bit mono at the clip's own rate";

    // Called directly, because the button is disabled now and a click on it would not reach the
    // pane.
    pane.playRecording();  // while playing: nothing
    EXPECT_EQ(f.players.played.size(), 1);

    // The player pointer must not be used after this: the pane may let the player go as soon as it
    // sees the end. It may notice a little later, hence the wait.
    player->finish(true);
    EXPECT_TRUE(waitUntil([&] { return !pane.isPlaying(); }));
    EXPECT_EQ(play->text(), "Play Recording");
    EXPECT_TRUE(play->isEnabled());
    EXPECT_FALSE(QFile::exists(file));
}

TEST(DiagnosticsPane, ClearAllAndNewRecordingStopPlaybackAtOnce)
{
    DiagnosticsFixture f;
    DiagnosticsView &pane = *f.pane;
    for (const char *how : {"clear", "record"}) {
        recordClip(pane);
        // Set back for each pass, so that exactly one stop belongs to this playback.
        f.players.stops = 0;
        pane.playRecording();
        ASSERT_TRUE(f.players.last && f.players.last->playing);
        if (std::string(how) == "clear")
            button(pane, "clearAllButton")->click();
        else
            pane.toggleRecording();
        // Checked without a wait: the state, the button and the stop have to change within the
        // click or call. The file gets a wait, as it may be removed a little later.
        EXPECT_FALSE(pane.isPlaying()) << how;
        EXPECT_EQ(button(pane, "playButton")->text(), "Play Recording") << how;
        EXPECT_EQ(f.players.stops, 1) << how;
        EXPECT_TRUE(waitUntil([&] { return f.temp.playbackFiles().isEmpty(); })) << how;
        // After the "record" pass a recording is running; it is ended here so that the last check
        // sees a finished clip.
        if (pane.isRecording())
            pane.stopRecording();
    }
    ASSERT_TRUE(waitUntil([&] { return !pane.isFinishing(); }));
    EXPECT_EQ(textOf(pane, "rate"), "Rate: 48000 Hz");
}

TEST(DiagnosticsPane, PlayerThatCannotStartIsLoggedAndItsFileRemoved)
{
    DiagnosticsFixture f;
    DiagnosticsView &pane = *f.pane;
    recordClip(pane);
    f.players.failure = QStringLiteral("paplay: No such file or directory");
    // Capture starts after the recording, so that nothing printed by its run gets into the text,
    // which is compared whole.
    testing::internal::CaptureStdout();
    pane.playRecording();
    EXPECT_TRUE(pane.isPlaying()) << "Playing... until the watcher looks";
    EXPECT_TRUE(f.temp.playbackFiles().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return !pane.isPlaying(); }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to play audio: paplay: No such file or directory\n");
}

TEST(DiagnosticsPane, PlaybackPastTheLimitIsStopped)
{
    DiagnosticsFixture f;
    DiagnosticsView &pane = *f.pane;
    // The fake player is not told to finish in this test, so the limit alone ends the playback;
    // 300 ms keeps the test short and shows in the message as 0.3s.
    pane.setPlaybackTimeout(std::chrono::milliseconds(300));
    recordClip(pane);
    testing::internal::CaptureStdout();
    pane.playRecording();
    EXPECT_TRUE(waitUntil([&] { return !pane.isPlaying(); }, std::chrono::seconds(3)));
    EXPECT_EQ(f.players.stops, 1);
    EXPECT_TRUE(f.temp.playbackFiles().isEmpty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Diagnostics] Playback timed out after 0.3s\n");
}

} // namespace

TEST(DiagnosticsPane, ARunShowsItIsUnderWayAndANewErrorComesIntoView)
{
    // The answer waits until the test has seen the run under way.
    HeldAnswer refusal;
    DiagnosticsFixture f;
    useRemoteProviders(f.settings, f.speech.server.endpoint());
    f.speech.answer = [&refusal](int) {
        return refusal.held({401, R"({"error":{"message":"Incorrect API key provided"}})"});
    };
    DiagnosticsView &pane = *f.pane;
    pane.resize(560, 320); // the Errors box falls below the visible part
    settle();
    QSignalSpy ended(&pane, &DiagnosticsView::runEnded);
    recordClip(pane, false);
    // With the request at the server and its answer held, the pane cannot leave the transcribing
    // state while it is looked at.
    ASSERT_TRUE(waitUntil([&] { return f.speech.requests.load() == 1; }));
    auto *busy = pane.findChild<QWidget *>(QStringLiteral("transcribing"));
    ASSERT_NE(busy, nullptr);
    EXPECT_TRUE(busy->isVisible()) << "a spinner while the service works";
    EXPECT_FALSE(pane.findChild<QLabel *>(QStringLiteral("rawTranscription"))->isVisible())
        << "not \"No transcription yet\" while one is under way";
    screenshot(&pane, QStringLiteral("diagnostics-transcribing"));

    refusal.release();
    ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }, std::chrono::seconds(20)));
    auto *errors = pane.findChild<QGroupBox *>(QStringLiteral("errorsBox"));
    ASSERT_TRUE(waitUntil([&] {
        // In a scroll area the box's parent is the content widget, and the parent of that is the
        // viewport. isVisible() stays true for a box scrolled out of sight, so its rectangle, in
        // the viewport's coordinates, has to lie wholly within the viewport; the wait gives layout
        // and scrolling time to happen.
        const QWidget *viewport = errors->parentWidget()->parentWidget();
        const QRect shown(errors->mapTo(viewport, QPoint()), errors->size());
        return errors->isVisible() && viewport->rect().contains(shown);
    })) << "the Errors box is scrolled into view";
    EXPECT_FALSE(busy->isVisible());
    EXPECT_TRUE(textOf(pane, "errorMessage").starts_with("Transcription failed: ")) << textOf(pane, "errorMessage");
    screenshot(&pane, QStringLiteral("diagnostics-error-in-view"));
}
