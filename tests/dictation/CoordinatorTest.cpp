// The recording coordinator over a capture, a paster and services that the tests script.
#include "Fakes.h"
#include "support/LongDictation.h"
#include "support/async.h"

#include "dictation/RecordingCoordinator.h"
#include "platform/Log.h"
#include "providers/AnthropicLLMService.h"
#include "providers/FakeHttpServer.h"
#include "providers/OpenAILLMService.h"

#include <QTest>
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// The base ScriptedCoordinator is constructed before SetUp runs, so m_coordinator, m_state and the
// fakes exist when the signals are connected. m_capture and m_paster are plain pointers into
// objects the coordinator owns: once a test resets m_coordinator they must not be read.
class CoordinatorTest : public ::testing::Test, protected ScriptedCoordinator {
protected:
    void SetUp() override
    {
        // Phases are recorded from the signal and not by polling, so one that lasts a few
        // milliseconds is still in the list. The initial ready phase is not, since nothing has
        // changed yet.
        QObject::connect(&m_state, &RecordingState::phaseChanged, [this] {
            m_phases << m_state.phase().description();
            if (m_state.phase().isError())
                m_errorMessages << m_state.phase().error()->message();
        });
        QObject::connect(m_coordinator.get(), &RecordingCoordinator::failed,
                         [this](const QString &message) { m_failures << message; });
        // The dictations here are holds, however fast the test lets go.
        RecordingDelays delays = m_coordinator->delays();
        // No dictation can be shorter than 0 ms, so none counts as a tap. The current delays are
        // read first so that the others keep their values.
        delays.tap = std::chrono::milliseconds(0);
        m_coordinator->setDelays(delays);
    }

    // Runs start and stop and waits until the phase has left recording and processing.
    QString dictate()
    {
        ::testing::internal::CaptureStdout();
        // Capturing starts before this call because startRecording itself prints the "[Recording]
        // Started" line.
        m_coordinator->startRecording();
        // Stopping only schedules the processing: the phase is still recording when this returns,
        // and the wait below turns the event loop that runs the rest.
        m_coordinator->stopRecording();
        // The wait cannot end early on the old ready phase, because a successful start has already
        // replaced it with recording. A refused start ends it at once through the error phase.
        const bool settled = waitUntil([this] {
            const auto kind = m_state.phase().kind();
            return kind == RecordingPhase::Kind::ready || kind == RecordingPhase::Kind::error;
        });
        // The capture ends before the expectation, since googletest prints its failures to
        // standard output and they would otherwise land in the captured text.
        const QString out = QString::fromStdString(::testing::internal::GetCapturedStdout());
        EXPECT_TRUE(settled);
        return out;
    }

    // Descriptions of the phases entered, in order. They pile up over the whole test, so after two
    // dictations the list holds both runs.
    QStringList m_phases;
    // The message of every error phase entered, however soon it was reset.
    QStringList m_errorMessages;
    QStringList m_failures; // what the coordinator told of, in order
};

// The plain case with the script's defaults: correction is off, so the result has no corrected
// text and the log writes "nil" for it. The start time outlives the dictation, while the capture
// has stopped.
TEST_F(CoordinatorTest, DictationRunsThroughEveryPhaseAndPastesTheText)
{
    const QString out = dictate();
    EXPECT_EQ(m_phases, (QStringList{"recording", "transcribing", "pasting", "ready"}));
    ASSERT_EQ(m_paster->pasted.size(), 1u);
    EXPECT_EQ(m_paster->pasted[0], "hello world");
    ASSERT_TRUE(m_state.lastResult());
    EXPECT_EQ(m_state.lastResult()->rawText, "hello world");
    EXPECT_FALSE(m_state.lastResult()->correctedText);
    EXPECT_GE(m_state.lastResult()->duration, 0.0);
    EXPECT_TRUE(m_state.recordingStartTime());
    EXPECT_FALSE(m_capture->isRecording());
    EXPECT_EQ(out.toStdString(), "[Recording] Started\n"
                                 "[Recording] Complete: raw=\"hello world\" corrected=\"nil\"\n");
}

// A tap (the key let go before the tap length) that recorded nothing is logged and is an
// error phase like any failure, but not told: it lost nothing. Told, the same after a hold.
TEST_F(CoordinatorTest, ATapThatRecordedNothingIsNotTold)
{
    struct Case {
        const char *name;
        CapturedAudio audio;
        const char *error;
    };
    // The second case has no samples either, but it carries a failure text, and that text takes
    // precedence over "No audio was captured". Its rate of 0 goes with an input that never opened.
    const Case cases[] = {
        {"nothing", {{}, 48000}, "No audio was captured"},
        {"opening", {{}, 0, QStringLiteral("The sound server did not open the input in time")},
         "Audio capture failed: The sound server did not open the input in time"},
    };
    for (const Case &c : cases) {
        for (const bool tap : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (tap ? " tap" : " hold"));
            // All four rounds share one coordinator and one pair of lists, so the messages of the
            // round before must go first.
            m_failures.clear();
            m_errorMessages.clear();
            RecordingDelays delays = m_coordinator->delays();
            // With a limit of 60000 ms the immediate stop in dictate() is a tap; with 0 ms the
            // same stop is a hold. The timing of the test itself stays the same.
            delays.tap = tap ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(0);
            delays.errorReset = std::chrono::milliseconds(10);
            m_coordinator->setDelays(delays);
            m_capture->audio = c.audio;
            const QString out = dictate();
            // The error phase lasts the 10 ms of its reset: it is seen as it is entered.
            EXPECT_EQ(m_errorMessages, QStringList{c.error});
            // The log line appears for the tap and the hold alike; only the failed signal, checked
            // next, tells them apart.
            EXPECT_TRUE(out.contains(QStringLiteral("[Recording] ") + c.error)) << out.toStdString();
            EXPECT_EQ(m_failures, tap ? QStringList() : QStringList{c.error});
            // startRecording refuses to run in the error phase, so the next round has to wait for
            // the reset to bring back ready.
            ASSERT_TRUE(waitUntil([this] { return m_state.phase().kind() == RecordingPhase::Kind::ready; }));
        }
    }
}

TEST_F(CoordinatorTest, AnUnexpectedFailureEndsInTheErrorPhaseAndTheNextDictationRuns)
{
    // Fields not named here take the defaults of RecordingDelays, so the tap length set in SetUp
    // does not carry over to this test.
    m_coordinator->setDelays({.level = std::chrono::milliseconds(50), .errorReset = std::chrono::milliseconds(10)});
    // The fake paster throws a std::runtime_error, which is no error type of the pipeline. The
    // coordinator still catches it and wraps its text in transcriptionFailed, as the expected
    // phases show.
    m_paster->throws = true;
    dictate();
    // dictate() may return while the phase is still error. The list compared below ends in
    // "ready", so the reset must have happened first.
    EXPECT_TRUE(waitUntil([this] { return m_state.phase().kind() == RecordingPhase::Kind::ready; }));
    EXPECT_EQ(m_phases, (QStringList{"recording", "transcribing", "pasting",
                                     "error(Quillmere.RecordingError.transcriptionFailed(\"paste blew up\"))",
                                     "ready"}));
    m_paster->throws = false;
    dictate();
    EXPECT_EQ(m_phases.last(), "ready");
    // Two, although the first paste failed: the fake stores the text before it throws.
    EXPECT_EQ(m_paster->pasted.size(), 2u);
}

TEST_F(CoordinatorTest, CaptureAtTheSpeechRateReachesTheServiceUnchanged)
{
    // The rate is already the 16 kHz the speech service takes, so the samples skip resampling and
    // can be compared for exact equality.
    m_capture->audio = {{0.1f, -0.2f, 0.3f, 0.4f}, 16000};
    dictate();
    EXPECT_EQ(m_script.received, (std::vector<float>{0.1f, -0.2f, 0.3f, 0.4f}));
}

TEST_F(CoordinatorTest, CaptureAtAnotherRateIsResampledTo16kHz)
{
    // One second of sound at 48 kHz: 48000 samples at a ratio of 3 to 1 leave 16000. The count is
    // compared and not the values, which a resampling filter may alter near the edges.
    m_capture->audio = {std::vector<float>(48000, 0.5f), 48000};
    dictate();
    EXPECT_EQ(m_script.received.size(), 16000u);
}

// A huge transcript is pasted whole; its log line quotes the start and says the length.
TEST_F(CoordinatorTest, AHugeTranscriptIsPastedWholeAndLoggedInPart)
{
    // 4 << 20 is 4194304, the length the log line must state after the ellipsis. The quoted part
    // before it holds the first loggedTextLimit characters.
    m_script.text = QString(4 << 20, QLatin1Char('w'));
    const QString out = dictate();
    ASSERT_EQ(m_paster->pasted.size(), 1u);
    EXPECT_EQ(m_paster->pasted[0], m_script.text);
    EXPECT_EQ(out, "[Recording] Started\n[Recording] Complete: raw=\"" + QString(loggedTextLimit, QLatin1Char('w'))
                       + QString::fromUtf8("\u2026(4194304 characters)\" corrected=\"nil\"\n"));
}

// One row of the table below. arrange changes the fakes before the dictation starts, and the other
// fields are what must be seen afterwards.
struct ProcessingCase {
    // Becomes the suffix of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char *name;
    std::function<void(ServiceScript &, FakeCapture &, FakePaster &)> arrange;
    QStringList phases;
    std::vector<QString> pasted;
    const char *log;  // expected standard output
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from CoordinatorTest.
class CoordinatorProcessing : public CoordinatorTest, public ::testing::WithParamInterface<ProcessingCase> {};

TEST_P(CoordinatorProcessing, EndsAsScripted)
{
    const ProcessingCase &c = GetParam();
    c.arrange(m_script, *m_capture, *m_paster);
    const QString out = dictate();
    EXPECT_EQ(m_phases, c.phases);
    // The fake records a text before it reports its result, so a paste that returned false is
    // listed here too.
    EXPECT_EQ(m_paster->pasted, c.pasted);
    EXPECT_EQ(out.toStdString(), c.log);
    EXPECT_FALSE(m_capture->isRecording());
    // Each failure is told once, in the words of its log line.
    QStringList told = m_errorMessages;
    // A failed paste does not enter the error phase, so m_errorMessages knows nothing of it and
    // the expected message is added here. The paster's own reason replaces the general sentence
    // when there is one.
    if (told.isEmpty() && !m_paster->result)
        told << (m_paster->failure.isEmpty() ? QStringLiteral("The text could not be pasted: it is on the clipboard")
                                             : m_paster->failure);
    // So is a correction that cannot run.
    if (m_script.correctionEnabled && m_script.correctionLoadFailure)
        told << QStringLiteral("Correction cannot run (Correction model could not be loaded: %1): dictations are "
                               "pasted uncorrected")
                    .arg(*m_script.correctionLoadFailure);
    // A correction that fails while running, or is discarded, adds nothing to the expected list:
    // it is logged and the raw text is pasted, but the failed signal stays silent.
    EXPECT_EQ(m_failures, told);
}

// Each case adds the error's name and the closing bracket, so errorPrefix + "noAudioCaptured)"
// gives "error(Quillmere.RecordingError.noAudioCaptured)".
const QString errorPrefix = QStringLiteral("error(Quillmere.RecordingError.");

// A case that fails before the service is asked has no "transcribing" phase. Two samples at 48 kHz
// come to 2 / 3 of a sample at 16 kHz, which leaves none, so that case ends like an empty capture.
// For SpeechServiceGoneAtProcessing the coordinator builds the speech service twice, once to check
// at the start and once to use it, and the fake refuses from the second build on.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoordinatorProcessing,
    ::testing::Values(
        ProcessingCase{"NoSamples", [](ServiceScript &, FakeCapture &c, FakePaster &) { c.audio = {{}, 48000}; },
                       {"recording", errorPrefix + "noAudioCaptured)"}, {},
                       "[Recording] Started\n[Recording] No audio was captured\n"},
        ProcessingCase{"SamplesThatResampleToNothing",
                       [](ServiceScript &, FakeCapture &c, FakePaster &) { c.audio = {{0.1f, 0.2f}, 48000}; },
                       {"recording", errorPrefix + "noAudioCaptured)"}, {},
                       "[Recording] Started\n[Recording] No audio was captured\n"},
        ProcessingCase{"SoundServerGoneBeforeAnySample",
                       [](ServiceScript &, FakeCapture &c, FakePaster &) {
                           // With no samples to save, the capture's failure becomes the error.
                           c.audio = {{}, 48000, QStringLiteral("The sound server went away")};
                       },
                       {"recording", errorPrefix + "audioCaptureFailed(\"The sound server went away\"))"}, {},
                       "[Recording] Started\n[Recording] Audio capture failed: The sound server went away\n"},
        ProcessingCase{"SoundServerGoneAfterSpeechKeepsTheWords",
                       [](ServiceScript &, FakeCapture &c, FakePaster &) {
                           // The same failure after 16000 samples at 16 kHz, one second of sound.
                           // What was heard is transcribed and pasted, and the failure is neither
                           // logged nor told.
                           c.audio = {std::vector<float>(16000, 0.25f), 16000, QStringLiteral("The sound server went away")};
                       },
                       {"recording", "transcribing", "pasting", "ready"}, {"hello world"},
                       "[Recording] Started\n[Recording] Complete: raw=\"hello world\" corrected=\"nil\"\n"},
        ProcessingCase{"SpeechServiceGoneAtProcessing",
                       [](ServiceScript &s, FakeCapture &, FakePaster &) { s.speechGoneAtProcessing = true; },
                       {"recording", errorPrefix + "transcriptionFailed(\"ASR provider not configured\"))"}, {},
                       "[Recording] Started\n[Recording] Transcription failed: ASR provider not configured\n"},
        ProcessingCase{"TranscriptionFails",
                       [](ServiceScript &s, FakeCapture &, FakePaster &) { s.transcriptionFailure = "HTTP 500: busy"; },
                       {"recording", "transcribing", errorPrefix + "transcriptionFailed(\"API error: HTTP 500: busy\"))"},
                       {}, "[Recording] Started\n[Recording] Transcription failed: API error: HTTP 500: busy\n"},
        ProcessingCase{"CorrectionApplied",
                       [](ServiceScript &s, FakeCapture &, FakePaster &) {
                           // Correction needs both flags: this one is the setting, the next makes
                           // the services hand out a correction service. Two later cases set one
                           // without the other, and both paste the raw text without a word in the
                           // log.
                           s.correctionEnabled = true;
                           s.correctionAvailable = true;
                       },
                       {"recording", "transcribing", "pasting", "ready"}, {"Hello, world."},
                       "[Recording] Started\n"
                       "[Recording] Complete: raw=\"hello world\" corrected=\"Hello, world.\"\n"},
        ProcessingCase{"CorrectionThatDropsHalfTheWordsIsDiscarded",
                       [](ServiceScript &s, FakeCapture &, FakePaster &) {
                           s.correctionEnabled = true;
                           s.correctionAvailable = true;
                           // Thirteen words, of which the correction below keeps the first six.
                           // The seven from "the figures" on are lost, more than half, so the raw
                           // text is pasted. "monday" against "Monday." counts as the same word,
                           // hence 0 changed.
                           s.text = "we need the report by monday the figures for march are still missing";
                           s.corrected = "We need the report by Monday.";
                       },
                       {"recording", "transcribing", "pasting", "ready"},
                       {"we need the report by monday the figures for march are still missing"},
                       "[Recording] Started\n"
                       "[Recording] Correction discarded: 7 of 13 words lost, 0 changed, 0 added, using raw text\n"
                       "[Recording] Complete: raw=\"we need the report by monday the figures for march are still "
                       "missing\" corrected=\"nil\"\n"},
        ProcessingCase{"CorrectionPreambleIsStripped",
                       [](ServiceScript &s, FakeCapture &, FakePaster &) {
                           s.correctionEnabled = true;
                           s.correctionAvailable = true;
                           // Both the introduction and the quotation marks around the sentence are
                           // removed before the text is pasted, stored and logged.
                           s.corrected = "The corrected text is: \"Hello, world.\"";
                       },
                       {"recording", "transcribing", "pasting", "ready"}, {"Hello, world."},
                       "[Recording] Started\n"
                       "[Recording] Complete: raw=\"hello world\" corrected=\"Hello, world.\"\n"},
        ProcessingCase{"CorrectionEnabledWithoutService",
                       [](ServiceScript &s, FakeCapture &, FakePaster &) { s.correctionEnabled = true; },
                       {"recording", "transcribing", "pasting", "ready"}, {"hello world"},
                       "[Recording] Started\n"
                       "[Recording] Complete: raw=\"hello world\" corrected=\"nil\"\n"},
        ProcessingCase{"CorrectionServiceButSwitchedOff",
                       [](ServiceScript &s, FakeCapture &, FakePaster &) { s.correctionAvailable = true; },
                       {"recording", "transcribing", "pasting", "ready"}, {"hello world"},
                       "[Recording] Started\n"
                       "[Recording] Complete: raw=\"hello world\" corrected=\"nil\"\n"},
        ProcessingCase{"CorrectionFails",
                       [](ServiceScript &s, FakeCapture &, FakePaster &) {
                           s.correctionEnabled = true;
                           s.correctionAvailable = true;
                           // The service exists but throws, so the dictation falls back to the raw
                           // text and still ends in ready, not in the error phase.
                           s.correctionFailure = "HTTP 429: slow down";
                       },
                       {"recording", "transcribing", "pasting", "ready"}, {"hello world"},
                       "[Recording] Started\n"
                       "[Recording] Correction failed: apiError(\"HTTP 429: slow down\"), using raw text\n"
                       "[Recording] Complete: raw=\"hello world\" corrected=\"nil\"\n"},
        ProcessingCase{"CorrectionModelFailedToLoad",
                       [](ServiceScript &s, FakeCapture &, FakePaster &) {
                           s.correctionEnabled = true;
                           // correctionAvailable stays false, so the services return no correction
                           // service and give this text as the reason. That reason separates the
                           // case from CorrectionEnabledWithoutService, where nothing is logged or
                           // told.
                           s.correctionLoadFailure = "truncated tensor 'output.weight'";
                       },
                       {"recording", "transcribing", "pasting", "ready"}, {"hello world"},
                       "[Recording] Started\n"
                       "[Recording] Correction failed: Correction model could not be loaded: truncated tensor "
                       "'output.weight', using raw text\n"
                       "[Recording] Complete: raw=\"hello world\" corrected=\"nil\"\n"},
        ProcessingCase{"EmptyTranscriptIsNotPasted",
                       [](ServiceScript &s, FakeCapture &, FakePaster &) { s.text = ""; },
                       {"recording", "transcribing", "ready"}, {},
                       "[Recording] Started\n"
                       "[Recording] Complete: raw=\"\" corrected=\"nil\"\n"},
        ProcessingCase{"BlankTranscriptIsNotPasted",
                       [](ServiceScript &s, FakeCapture &, FakePaster &) { s.text = " \n\t "; },
                       {"recording", "transcribing", "ready"}, {},
                       "[Recording] Started\n"
                       "[Recording] Complete: raw=\" \\u000A\t \" corrected=\"nil\"\n"},
        ProcessingCase{"PasteReportsFailure", [](ServiceScript &, FakeCapture &, FakePaster &p) { p.result = false; },
                       {"recording", "transcribing", "pasting", "ready"}, {"hello world"},
                       "[Recording] Started\n"
                       "[Recording] Paste returned false, but continuing\n"
                       "[Recording] Complete: raw=\"hello world\" corrected=\"nil\"\n"},
        // The paster's reason is what the user is told.
        ProcessingCase{"PasteRefusedWithAReason",
                       [](ServiceScript &, FakeCapture &, FakePaster &p) {
                           p.result = false;
                           // This text reaches the user through the failed signal. The log line
                           // stays the same as for a paste refused without a reason.
                           p.failure = "The text could not be pasted (a menu is open where the text would go): it "
                                       "is on the clipboard";
                       },
                       {"recording", "transcribing", "pasting", "ready"}, {"hello world"},
                       "[Recording] Started\n"
                       "[Recording] Paste returned false, but continuing\n"
                       "[Recording] Complete: raw=\"hello world\" corrected=\"nil\"\n"}),
    [](const ::testing::TestParamInfo<ProcessingCase> &info) { return std::string(info.param.name); });

// A long dictation's correction comes back whole from either kind of remote provider.
TEST_F(CoordinatorTest, LongDictationIsCorrectedWhole)
{
    const QString raw = longDictation(false);
    const QString corrected = longDictation(true);
    // The fixed length gives the token estimate at the end of the test its meaning, so the test
    // stops here if the helper returns another.
    ASSERT_EQ(raw.split(QLatin1Char(' ')).size(), 300);
    m_script.text = raw;
    m_script.correctionEnabled = true;
    m_script.correctionAvailable = true;

    test::FakeHttpServer openAI;
    // nlohmann reads a brace list of pairs that begin with strings as an object and other lists as
    // arrays, so the extra pair of braces makes "choices" an array of one. The finish reason
    // "stop" marks a reply that was not cut off by a length limit.
    openAI.respond(test::ScriptedResponse::json(
        200, nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", corrected.toStdString()}}},
                                          {"finish_reason", "stop"}}}}}
                 .dump()));
    test::FakeHttpServer anthropic;
    anthropic.respond(test::ScriptedResponse::json(
        200, nlohmann::json{{"content", {{{"type", "text"}, {"text", corrected.toStdString()}}}},
                            {"stop_reason", "end_turn"}}
                 .dump()));
    // These are factories and not services because makeCorrection hands over ownership of a new
    // service whenever it is called. They hold the two servers by reference, so the servers must
    // be alive during each dictation.
    const std::vector<std::function<std::unique_ptr<CorrectionService>()>> providers = {
        [&] {
            return std::make_unique<RemoteCorrectionService>(
                std::make_unique<OpenAILLMService>("sk", openAI.url("/v1"), "gpt-4o"));
        },
        [&] {
            return std::make_unique<RemoteCorrectionService>(std::make_unique<AnthropicLLMService>(
                "sk", anthropic.url("/v1"), "claude", AnthropicLLMService::apiVersion));
        },
    };
    for (const auto &provider : providers) {
        m_script.makeCorrection = provider;
        const QString out = dictate();
        // A correction that failed or was discarded logs a line starting with "Correction". The
        // search is case sensitive, so the "corrected=" of the normal line does not match.
        EXPECT_FALSE(out.contains("Correction")) << out.toStdString();
        ASSERT_FALSE(m_paster->pasted.empty());
        // The list grows with each provider, so the last entry belongs to the current one.
        EXPECT_EQ(m_paster->pasted.back(), corrected);
        EXPECT_EQ(m_state.lastResult()->correctedText, corrected);
    }
    // One request per provider: the long text is sent whole, neither split into parts nor tried
    // again.
    ASSERT_EQ(openAI.requests().size(), 1u);
    ASSERT_EQ(anthropic.requests().size(), 1u);
    // Room for the corrected text and more: a 300-word reply is some 400 tokens.
    EXPECT_GE(nlohmann::json::parse(anthropic.requests()[0].body)["max_tokens"].get<int>(), 800);
}

// A start that is refused, so there is no paster to arrange. The message is expected twice, from
// the error itself and as the log line after "[Recording] ".
struct StartCase {
    const char *name;
    std::function<void(ServiceScript &, FakeCapture &)> arrange;
    // The description quotes and escapes the error's text, while the message below has it plain:
    // device "busy" appears here with a backslash before each inner quotation mark.
    QString phase;
    QString message;
};

class CoordinatorRefusedStart : public CoordinatorTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(CoordinatorRefusedStart, SetsTheErrorAndReturnsToReadyAfterTheReset)
{
    const StartCase &c = GetParam();
    c.arrange(m_script, *m_capture);
    // The short reset keeps the wait at the end of the test brief.
    m_coordinator->setDelays({.level = std::chrono::milliseconds(50), .errorReset = std::chrono::milliseconds(10)});
    ::testing::internal::CaptureStdout();
    m_coordinator->startRecording();
    const std::string out = ::testing::internal::GetCapturedStdout();

    // startRecording sets the error before it returns, and the event loop has not turned since, so
    // the phase can be checked here without racing the 10 ms reset.
    EXPECT_EQ(m_state.phase().description(), c.phase);
    ASSERT_TRUE(m_state.phase().error());
    EXPECT_EQ(m_state.phase().error()->message(), c.message);
    EXPECT_EQ(out, "[Recording] " + c.message.toStdString() + "\n");
    EXPECT_FALSE(m_capture->isRecording());
    EXPECT_FALSE(m_state.recordingStartTime());

    EXPECT_TRUE(waitUntil([this] { return m_state.phase().kind() == RecordingPhase::Kind::ready; }));
    // "recording" is missing from the list: a refused start goes straight to the error, even when
    // it is the capture that fails.
    EXPECT_EQ(m_phases, (QStringList{c.phase, "ready"}));
}

// A missing speech service is noModelLoaded here, at the start, but transcriptionFailed when it is
// found missing at processing.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoordinatorRefusedStart,
    ::testing::Values(
        StartCase{"ModelsLoading", [](ServiceScript &s, FakeCapture &) { s.loading = true; },
                  "error(Quillmere.RecordingError.modelLoading)", "Models are still loading"},
        StartCase{"NoSpeechService", [](ServiceScript &s, FakeCapture &) { s.speechAvailable = false; },
                  "error(Quillmere.RecordingError.noModelLoaded)", "No transcription model loaded"},
        StartCase{"SpeechModelFailedToLoad",
                  [](ServiceScript &s, FakeCapture &) { s.speechLoadFailure = "truncated tensor 'decoder.ln.bias'"; },
                  "error(Quillmere.RecordingError.modelLoadFailed(\"truncated tensor 'decoder.ln.bias'\"))",
                  "Speech model could not be loaded: truncated tensor 'decoder.ln.bias'"},
        StartCase{"NoSpeechServiceAndNoMicrophone",
                  [](ServiceScript &s, FakeCapture &c) {
                      // Both things are wrong at once, and the missing model is the one reported:
                      // the speech service is checked before the capture is started.
                      s.speechAvailable = false;
                      c.startFailure = "no input";
                  },
                  "error(Quillmere.RecordingError.noModelLoaded)", "No transcription model loaded"},
        StartCase{"CaptureFails", [](ServiceScript &, FakeCapture &c) { c.startFailure = "device \"busy\""; },
                  "error(Quillmere.RecordingError.audioCaptureFailed(\"device \\\"busy\\\"\"))",
                  "Audio capture failed: device \"busy\""}),
    [](const ::testing::TestParamInfo<StartCase> &info) { return std::string(info.param.name); });

// The coordinator goes while its speech service transcribes: the dictation ends without
// touching it (under AddressSanitizer a touch is a report).
TEST_F(CoordinatorTest, ACoordinatorDestroyedWhileItTranscribesIsNotTouchedAfterwards)
{
    // The test and the script share the gate, which holds the transcription open for as long as
    // the test needs.
    auto gate = std::make_shared<Gate>();
    m_script.transcriptionGate = gate;
    // With correction on, a dictation that went on after the coordinator's end would reach the
    // correction service and leave its input in correctionInputs.
    m_script.correctionEnabled = true;
    m_script.correctionAvailable = true;
    ::testing::internal::CaptureStdout();
    m_coordinator->startRecording();
    m_coordinator->stopRecording();
    const bool transcribing = waitUntil([this] { return m_state.phase().kind() == RecordingPhase::Kind::transcribing; });
    // m_state and m_script belong to the fixture and live on, so the transcription can still
    // finish and the phase can still be read.
    m_coordinator.reset();
    gate->open();
    // The fake raises this count after it has passed the gate, which shows that the suspended
    // transcription really did resume.
    const bool ended = waitUntil([this] { return m_script.transcriptionsEnded == 1; });
    ::testing::internal::GetCapturedStdout();
    // The assertions wait until the capture of standard output has ended, because a failed ASSERT
    // returns at once and would leave it running.
    ASSERT_TRUE(transcribing);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(m_script.correctionInputs.empty()) << "nothing after the transcription ran";
    // The phase stays where it was, as nothing is left to move it on.
    EXPECT_EQ(m_state.phase().kind(), RecordingPhase::Kind::transcribing);
}

// A quit while the dictation is transcribed waits for its text (the main loop turning) and
// leaves it on the clipboard, typing nothing; one that takes longer than the wait, or fails,
// is dropped, and the log says so. The transcription ends within the wait here when the gate
// opens as the wait begins.
TEST_F(CoordinatorTest, AQuitDuringTheTranscriptionKeepsOrNamesTheDictation)
{
    const struct {
        const char *name;
        bool answers;
        std::optional<QString> failure;
        std::vector<QString> kept;
        std::string lastLines;
    } cases[] = {
        {"answered", true, std::nullopt, {"hello world"},
         "[Recording] Quit during the dictation: its text is left on the clipboard\n"
         "[Recording] Complete: raw=\"hello world\" corrected=\"nil\"\n"},
        {"failed", true, "HTTP 500: busy", {},
         "[Recording] Transcription failed: API error: HTTP 500: busy\n"
         "[Recording] Quit during the dictation: it is dropped (Transcription failed: API error: HTTP 500: busy)\n"},
        {"silent", false, std::nullopt, {},
         "[Recording] Quit during the dictation: it is dropped, it did not end within 1 s\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A gate that an earlier case opened would not hold back the next transcription, so each
        // case gets its own.
        auto gate = std::make_shared<Gate>();
        m_script.transcriptionGate = gate;
        m_script.transcriptionFailure = c.failure;
        m_script.transcriptionsEnded = 0;
        // Each case quits a coordinator of its own. The state is declared before it and so is
        // destroyed after it, as the coordinator works on that state.
        RecordingState state;
        auto capture = std::make_unique<FakeCapture>();
        auto paster = std::make_unique<FakePaster>();
        // The coordinator takes ownership of the paster, so this pointer is good until the end of
        // the round.
        FakePaster *pasterSeen = paster.get();
        RecordingCoordinator coordinator(state, std::move(capture), std::move(paster),
                                         std::make_unique<FakeServices>(m_script));
        RecordingDelays delays = coordinator.delays();
        // The silent case really waits out its 1000 ms, the "1 s" in its log line. The others get
        // 60 s, far more than they use, so a slow machine does not turn them into a timeout.
        delays.quitWait = std::chrono::milliseconds(c.answers ? 60000 : 1000);
        coordinator.setDelays(delays);
        ::testing::internal::CaptureStdout();
        coordinator.startRecording();
        coordinator.stopRecording();
        const bool transcribing = waitUntil([&] { return state.phase().kind() == RecordingPhase::Kind::transcribing; });
        // The timer fires when the event loop next turns, which is inside finishAtQuit. The
        // transcription therefore ends during the wait and not before it.
        if (c.answers)
            QTimer::singleShot(0, gate.get(), &Gate::open);
        coordinator.finishAtQuit();
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(transcribing);
        EXPECT_TRUE(pasterSeen->pasted.empty()) << "nothing is typed after the quit";
        EXPECT_EQ(pasterSeen->kept, c.kept);
        const std::string waiting = "[Recording] Quit during the dictation: waiting up to "
                                    + std::string(c.answers ? "60" : "1") + " s for its text\n";
        EXPECT_EQ(out, "[Recording] Started\n" + waiting + c.lastLines);
        // In the silent case the transcription is still held at the gate, and this lets it go. In
        // the others the gate is already open.
        gate->open();
    }
}

TEST_F(CoordinatorTest, StartWhenNotReadyOnlyLogsThePhase)
{
    // This start succeeds and is not captured, so the text compared below comes from the second
    // one alone.
    m_coordinator->startRecording();
    ::testing::internal::CaptureStdout();
    m_coordinator->startRecording();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Recording] Cannot start: not ready (phase: recording)\n");
    // The refused start did not reach the capture a second time.
    EXPECT_EQ(m_capture->starts, 1);

    m_script.loading = true;
    RecordingState other;
    auto capture = std::make_unique<FakeCapture>();
    RecordingCoordinator refused(other, std::move(capture), std::make_unique<FakePaster>(),
                                 std::make_unique<FakeServices>(m_script));
    // Loading models put this coordinator into the error phase. The event loop does not turn
    // before the next call, so the reset cannot bring it back to ready, and the error phase
    // refuses a start as recording does.
    refused.startRecording();
    ::testing::internal::CaptureStdout();
    refused.startRecording();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Recording] Cannot start: not ready (phase: error(Quillmere.RecordingError.modelLoading))\n");
}

TEST_F(CoordinatorTest, StopWhenNotRecordingOnlyLogs)
{
    ::testing::internal::CaptureStdout();
    m_coordinator->stopRecording();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Recording] Cannot stop: not recording\n");
    EXPECT_EQ(m_state.phase().kind(), RecordingPhase::Kind::ready);
    // The stop is turned away before it reaches the capture.
    EXPECT_EQ(m_capture->stops, 0);
}

TEST_F(CoordinatorTest, StopLeavesThePhaseRecordingUntilProcessingRuns)
{
    m_coordinator->startRecording();
    m_coordinator->stopRecording();
    EXPECT_EQ(m_state.phase().kind(), RecordingPhase::Kind::recording);
    // The capture, too, is stopped by the scheduled processing and not by stopRecording itself.
    EXPECT_EQ(m_capture->stops, 0);
    EXPECT_TRUE(waitUntil([this] { return m_state.phase().kind() == RecordingPhase::Kind::ready; }));
}

TEST_F(CoordinatorTest, LevelIsCopiedWhileRecordingAndZeroAfterStop)
{
    m_coordinator->startRecording();
    m_capture->level = 0.75f;
    // Waiting turns the event loop, which lets the level timer tick. 0.75 has an exact float
    // value, so comparing with == is sound.
    EXPECT_TRUE(waitUntil([this] { return m_state.audioLevel() == 0.75f; }));
    m_coordinator->stopRecording();
    // The level drops to zero within stopRecording, although the phase is still recording at this
    // point.
    EXPECT_EQ(m_state.audioLevel(), 0.0f);
    EXPECT_TRUE(waitUntil([this] { return m_state.phase().kind() == RecordingPhase::Kind::ready; }));
    // A value unlike both the earlier level and zero, so a late copy would show in the last check.
    m_capture->level = 0.5f;
    // The copying timer is gone, so no later tick can copy the new level.
    EXPECT_EQ(m_coordinator->findChild<QTimer *>(QStringLiteral("levelTimer")), nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(m_state.audioLevel(), 0.0f);
}

TEST_F(CoordinatorTest, FailureKeepsThePreviousResultAndStartTime)
{
    dictate();
    ASSERT_TRUE(m_state.lastResult());
    m_script.transcriptionFailure = "HTTP 503: down";
    // If the failed dictation replaced the stored result, its raw text would no longer be "hello
    // world".
    m_script.text = "second";
    m_errorMessages.clear();
    dictate();
    // Counted from the messages and not from the current phase, which may already have been reset.
    EXPECT_EQ(m_errorMessages.size(), 1) << m_errorMessages.join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(m_state.lastResult());
    EXPECT_EQ(m_state.lastResult()->rawText, "hello world");
    EXPECT_TRUE(m_state.recordingStartTime());
}

} // namespace
