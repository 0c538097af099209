// The Diagnostics pane with the test session's real parts: speech on the virtual
// microphone, the keyring, the OpenAI transcription wire format on a loopback server and a
// chat server, paplay on the sound server; and the on-device Whisper base model where the
// test setup has it. Screenshots of the pane's main states.
#include "support/WindowWait.h"
#include "PaneDevices.h"
#include "PanesWorld.h"
#include "SpeechClip.h"
#include "dictation/MicFeeder.h"
#include "support/PrivateSoundServer.h"

#include "configuration/SettingsFeature.h"
#include "models/ModelsFeature.h"
#include "platform/Platform.h"
#include "platform/x11/LinuxPlatform.h"
#include "settings/DiagnosticsPane.h"
#include "settings/SettingsWindow.h"
#include "settings/SettingsWindowController.h"
#include "ui/WaveformView.h"

#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <sys/stat.h>
#include "support/NeedsSetup.h"

using namespace quillmere;
using namespace quillmere::test;

namespace {

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would end the helper and the test body would run on without its session.
#define REQUIRE_SESSION()                                                                      \
    if (!soundServerAvailable() || !keyringAvailable() || !haveSpeechTools())                   \
    GTEST_SKIP() << "needs the test session's sound server and keyring, espeak-ng and sox"

QString textOf(const QWidget &pane, const char *name)
{
    return pane.findChild<QLabel *>(QString::fromLatin1(name))->text();
}

QPushButton *button(const QWidget &pane, const char *name)
{
    return pane.findChild<QPushButton *>(QString::fromLatin1(name));
}

// Whether a process of ours runs with the file among its arguments.
bool processPlays(const QString &file)
{
    // Entries that are not processes drop out by themselves, and so does a process that ends
    // between the listing and the open. The arguments in cmdline are separated by NUL bytes, hence
    // the split: the path has to match one whole argument, not a part of one.
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().split('\0').contains(QFile::encodeName(file)))
            return true;
    }
    return false;
}

// Records the spoken text through the pane's button, up to the press on Stop.
void recordSpeechUntilStop(DiagnosticsView &pane, const std::vector<qint16> &speech, const QString &recordingShot = {})
{
    // The order matters: click, wait for the open input, then feed, since sound fed before the
    // input is open would be missing from the clip. A failed ASSERT returns from this helper
    // alone, not from the test that called it.
    button(pane, "recordButton")->click();
    ASSERT_TRUE(pane.isRecording()) << pane.errorMessage().toStdString();
    ASSERT_TRUE(waitUntil([&] { return pane.isInputOpen(); })) << pane.errorMessage().toStdString();
    const std::vector<qint16> fed = padded(speech, 0.3, 0.5);
    MicFeeder feeder(fed);
    if (!recordingShot.isEmpty()) {
        // The shot shows the duration counting: wait for the pane's own ticks.
        ASSERT_TRUE(waitUntil([&] { return pane.recordingDuration() >= 0.5; }));
        screenshot(pane.window(), recordingShot);
    }
    ASSERT_TRUE(waitUntil([&] { return feeder.done(); }, std::chrono::seconds(30)));
    ASSERT_FALSE(feeder.failed());
    // The fed tail still passes the sound server's buffers on its way to the capture.
    ASSERT_TRUE(waitUntil([&] { return pane.recordingSamples() >= fed.size(); }))
        << pane.recordingSamples() << " of " << fed.size();
    button(pane, "recordButton")->click();
    ASSERT_FALSE(pane.isRecording());
}

// Records the spoken text through the pane's button and waits for its run.
void recordSpeech(DiagnosticsView &pane, const std::vector<qint16> &speech, const QString &recordingShot = {})
{
    // The spy has to exist before the recording starts: a run without a provider can end soon
    // after Stop, and a signal sent before the spy is connected is lost. Two minutes also cover
    // the run on the on-device Whisper model.
    QSignalSpy ended(&pane, &DiagnosticsView::runEnded);
    recordSpeechUntilStop(pane, speech, recordingShot);
    ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }, std::chrono::minutes(2)));
}

// Space pressed and let go on the real keyboard (xdotool, through the X server's XTest
// extension), into the window with the input focus.
void pressSpace()
{
    // execute() blocks until xdotool has ended and gives its exit code, or a negative number when
    // it could not start or crashed. Qt handles no key events meanwhile; the window sees the space
    // once the caller runs the event loop, so callers must wait for its effect.
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("space")}), 0);
}

// Members are destroyed from the last to the first: the window goes before the platform, settings
// and models it was built on, and the temporary folder goes last, after the pane whose playback
// files lie in it.
struct Session {
    PrivateTempFolder temp;
    ShellFixture shell;
    Platform platform = linuxPlatform();
    // Keyring accounts to clear at the end. A test that sets up providers without
    // useRemoteServices has to fill this in itself, or its key stays in the keyring.
    std::vector<QString> accounts;

    ~Session()
    {
        for (const QString &account : accounts)
            KeychainStore::remove(account);
    }
    std::unique_ptr<SettingsWindow> window;

    // Speech and correction (switched on) by remote providers at these endpoints, their keys
    // in the keyring until the end.
    void useRemoteServices(const QString &speechEndpoint, const QString &chatEndpoint)
    {
        SettingsFeature &settings = *shell.settings;
        useRemoteProviders(settings, speechEndpoint, chatEndpoint);
        accounts = {settings.asrConfig().remoteProviders[0].keychainAccount(),
                    settings.llmConfig().remoteProviders[0].keychainAccount()};
        settings.setCorrectionEnabled(true);
    }

    // The Diagnostics tab of a settings window on screen.
    DiagnosticsView *showPane()
    {
        // A second call would replace the window and with it the pane handed out before, so the
        // returned pointer is good no longer than this window. It is null when the tab's detail is
        // not a DiagnosticsView.
        window = std::make_unique<SettingsWindow>(PaneContext{*shell.settings, *shell.models, platform});
        window->resize(720, 680);
        window->show();
        window->selectTab(SettingsTab::diagnostics);
        return qobject_cast<DiagnosticsView *>(window->detail());
    }
};

TEST(DiagnosticsDevices, WholeRunWithRemoteServicesAndPlayback)
{
    REQUIRE_SESSION();
    Session s;
    std::atomic<bool> wavOk{false};
    LoopbackTranscriptionServer speechServer([&](const httplib::Request &request, httplib::Response &response) {
        // A 16 kHz mono 16-bit WAV of more than a second.
        const auto file = request.get_file_value("file");
        const std::string &wav = file.content;
        // 44 bytes of WAV header plus 32000 bytes, one second at 16000 samples of two bytes. A
        // shorter body leaves wavOk false, and the check also keeps the reads at bytes 22 and 24
        // inside the string.
        if (wav.size() > 44 + 32000 && wav.compare(0, 4, "RIFF") == 0) {
            quint32 rate = 0;
            // In a WAV header the sample rate is a 32-bit little-endian number at byte 24, and the
            // channel count starts at byte 22. Copied as they are, the four bytes give the right
            // number on a little-endian machine.
            std::memcpy(&rate, wav.data() + 24, 4);
            wavOk = rate == 16000 && wav[22] == 1;
        }
        response.set_content(R"({"text":"testing the diagnostics pane"})", "application/json");
    });
    FakeHttpServer chat;
    chat.respond(chatReply("Testing the diagnostics pane."));
    s.useRemoteServices(speechServer.endpoint(), chat.url("/v1"));

    DiagnosticsView *pane = s.showPane();
    ASSERT_NE(pane, nullptr);
    if (displayAvailable())
        screenshot(s.window.get(), QStringLiteral("diagnostics-idle"));

    const std::vector<qint16> speech = spokenSamples(QStringLiteral("Testing the diagnostics pane"));
    ASSERT_FALSE(speech.empty());
    recordSpeech(*pane, speech, displayAvailable() ? QStringLiteral("diagnostics-recording") : QString());

    EXPECT_EQ(pane->errorMessage(), "");
    EXPECT_EQ(textOf(*pane, "rawTranscription"), "testing the diagnostics pane");
    EXPECT_EQ(textOf(*pane, "correctedTranscription"), "Testing the diagnostics pane.");
    EXPECT_TRUE(wavOk) << "the clip went out resampled to 16 kHz";
    // The texts take their box's width, so that they show whole.
    for (const char *name : {"rawTranscription", "correctedTranscription"}) {
        const QLabel *text = pane->findChild<QLabel *>(QString::fromLatin1(name));
        EXPECT_GE(text->width(), text->parentWidget()->contentsRect().width() - 40) << name;
    }
    ASSERT_EQ(chat.requests().size(), 1u);
    EXPECT_NE(chat.requests()[0].body.find("testing the diagnostics pane"), std::string::npos);

    // Figures and waveform of the clip as captured.
    const double seconds = double(pane->sampleCount()) / pane->audioSampleRate();
    // The length comes from the clip's own rate, the bounds from the speech at 16000 samples a
    // second. For 32000 samples of speech, 2.0 s, the clip must last more than 2.0 s and less than
    // 5.0 s; the margin is for the padding and the time until Stop takes effect.
    EXPECT_GT(seconds, double(speech.size()) / 16000.0);
    EXPECT_LT(seconds, double(speech.size()) / 16000.0 + 3.0);
    EXPECT_EQ(textOf(*pane, "samples"), QStringLiteral("Samples: %1").arg(pane->sampleCount()));
    EXPECT_EQ(textOf(*pane, "rate"), QStringLiteral("Rate: %1 Hz").arg(qint64(pane->audioSampleRate())));
    auto *waveform = pane->findChild<AudioWaveformView *>();
    ASSERT_EQ(waveform->samples().size(), size_t(pane->sampleCount()));
    const std::vector<float> peaks = AudioWaveformView::downsample(waveform->samples(), waveform->width());
    EXPECT_GT(*std::max_element(peaks.begin(), peaks.end()), 0.1f) << "speech shows in the waveform";
    if (displayAvailable()) {
        screenshot(s.window.get(), QStringLiteral("diagnostics-results"));
        const QImage wave = waveform->grab().toImage();
        // Counts pixels that are strongly blue and weakly red, a test loose enough for different
        // shades in the drawing. In a grab 600 pixels wide more than 300 have to match, so a few
        // stray blue pixels are not taken for a waveform.
        int bluish = 0;
        for (int y = 0; y < wave.height(); ++y)
            for (int x = 0; x < wave.width(); ++x) {
                const QColor c = wave.pixelColor(x, y);
                bluish += c.blue() > 150 && c.red() < 120;
            }
        EXPECT_GT(bluish, wave.width() / 2) << "the waveform is drawn";
    }

    // Playback through paplay from a private temporary file, removed when it ends.
    button(*pane, "playButton")->click();
    ASSERT_TRUE(pane->isPlaying());
    const QString file = pane->playbackFile();
    ASSERT_FALSE(file.isEmpty()) << "the player started";
    EXPECT_EQ(QFileInfo(file).absolutePath(), s.temp.path());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
    // The mask drops the file type bits: a regular file's mode 0100600 becomes 0600, read and
    // write for the owner and nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(waitUntil([&] { return processPlays(file); }, std::chrono::seconds(2)))
        << "a player process runs with the file";
    EXPECT_EQ(button(*pane, "playButton")->text(), "Playing...");
    // The limit follows the clip: for 2.8 s it is int(2.8) + 10, so 12 seconds.
    EXPECT_TRUE(waitUntil([&] { return !pane->isPlaying(); }, std::chrono::seconds(int(seconds) + 10)));
    EXPECT_EQ(button(*pane, "playButton")->text(), "Play Recording");
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_TRUE(s.temp.playbackFiles().isEmpty());
}

// Slow services: from the press on Stop until the texts are in, the pane says which step is
// under way, transcription and then correction.
TEST(DiagnosticsDevices, ARunSaysItTranscribesThenCorrectsWhileTheServicesAreSlow)
{
    REQUIRE_SESSION();
    Session s;
    // Declared before the server whose handler waits on it, so that it is destroyed after the
    // server.
    HeldAnswer speechAnswer;
    std::atomic<int> speechRequests{0};
    LoopbackTranscriptionServer speechServer([&](const httplib::Request &, httplib::Response &response) {
        // Counted before the answer is waited for, so the test can see the request arrive while
        // the reply is still held back.
        ++speechRequests;
        const auto [status, body] = speechAnswer.text("slow servers take their time");
        response.status = status;
        response.set_content(body, "application/json");
    });
    FakeHttpServer chat;
    // A byte every 60 ms: the correction takes seconds.
    chat.respond(ScriptedResponse::trickle(
        R"({"choices":[{"message":{"role":"assistant","content":"Slow servers take their time."}}]})",
        std::chrono::milliseconds(60)));
    s.useRemoteServices(speechServer.endpoint(), chat.url("/v1"));
    DiagnosticsView *pane = s.showPane();
    ASSERT_NE(pane, nullptr);
    auto *transcribing = pane->findChild<QWidget *>(QStringLiteral("transcribing"));
    auto *correcting = pane->findChild<QWidget *>(QStringLiteral("correcting"));
    auto *raw = pane->findChild<QLabel *>(QStringLiteral("rawTranscription"));
    ASSERT_TRUE(transcribing && correcting && raw);
    QSignalSpy ended(pane, &DiagnosticsView::runEnded);

    const std::vector<qint16> speech = spokenSamples(QStringLiteral("Slow servers take their time"));
    ASSERT_FALSE(speech.empty());
    recordSpeechUntilStop(*pane, speech);
    // No event loop runs between the click on Stop and this line, so the pane must show the step
    // within the click itself.
    EXPECT_TRUE(transcribing->isVisible()) << "said at the press on Stop, while the clip is handed over";
    EXPECT_FALSE(correcting->isVisible());

    ASSERT_TRUE(waitUntil([&] { return speechRequests.load() == 1; }, std::chrono::seconds(20)));
    EXPECT_TRUE(transcribing->isVisible()) << "while the speech service works";
    EXPECT_FALSE(raw->isVisible()) << "not \"No transcription yet\"";
    if (displayAvailable())
        screenshot(s.window.get(), QStringLiteral("diagnostics-transcribing-slow-service"));

    speechAnswer.release();
    ASSERT_TRUE(waitUntil([&] { return !pane->rawTranscription().isEmpty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(pane->rawTranscription(), QStringLiteral("slow servers take their time"));
    EXPECT_FALSE(transcribing->isVisible());
    EXPECT_TRUE(correcting->isVisible()) << "said as soon as the text is in";
    ASSERT_TRUE(waitUntil([&] { return chat.requests().size() == 1; }, std::chrono::seconds(20)));
    EXPECT_TRUE(correcting->isVisible()) << "while the correction service works";
    EXPECT_TRUE(ended.isEmpty());
    if (displayAvailable())
        screenshot(s.window.get(), QStringLiteral("diagnostics-correcting-slow-service"));

    // The chat reply is 88 bytes long, so at 60 ms a byte it needs about 5.3 s; 60 s leaves ample
    // room on a slow machine.
    ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(transcribing->isVisible());
    EXPECT_FALSE(correcting->isVisible());
    EXPECT_EQ(pane->errorMessage(), QString());
    EXPECT_EQ(textOf(*pane, "correctedTranscription"), QStringLiteral("Slow servers take their time."));
}

// While playing, the Play button is disabled, and Qt moves the focus on from a button that is
// disabled. If it landed on Clear All, the second space would clear the clip and its texts. The
// test presses a real key twice and checks that both survive.
TEST(DiagnosticsDevices, TwoSpacesOnPlayKeepTheResultsAndTheFocusAtTheWindowsDefaultSize)
{
    REQUIRE_SESSION();
    if (!displayAvailable())
        GTEST_SKIP() << "needs the test session's X server";
    Session s;
    DarkLook dark(1.33); // and the larger font of the user's theme
    LoopbackTranscriptionServer speechServer([](const httplib::Request &, httplib::Response &response) {
        response.set_content(R"({"text":"two spaces on play"})", "application/json");
    });
    useRemoteProviders(*s.shell.settings, speechServer.endpoint());
    s.accounts = {s.shell.settings->asrConfig().remoteProviders[0].keychainAccount()};
    // The controller opens the window at its own size; showPane would resize it to 720 by 680, and
    // the width check below would then prove nothing about the default.
    SettingsWindowController controller(*s.shell.settings, *s.shell.models, s.platform);
    controller.showWindow();
    auto *window = qobject_cast<SettingsWindow *>(controller.window());
    ASSERT_NE(window, nullptr);
    // xdotool's key goes to whichever window has the input focus, so without an active window the
    // spaces would end up elsewhere.
    ASSERT_TRUE(quillmere::test::windowActive(window));
    window->selectTab(SettingsTab::diagnostics);
    auto *pane = qobject_cast<DiagnosticsView *>(window->detail());
    ASSERT_NE(pane, nullptr);
    recordSpeech(*pane, spokenSamples(QStringLiteral("Two spaces on play keep the results")));
    ASSERT_EQ(textOf(*pane, "rawTranscription"), "two spaces on play");
    settle();
    EXPECT_FALSE(pane->findChild<QScrollArea *>()->horizontalScrollBar()->isVisible())
        << "the pane fits the window's default width";

    QPushButton *play = button(*pane, "playButton");
    play->setFocus(Qt::TabFocusReason);
    // Key releases are counted because a Qt button clicks when the space is let go, not when it
    // goes down. The count also proves that a key arrived at all: after the second press nothing
    // is expected to change, and a lost key would look just the same.
    DeliveredEvents spaces(window, QEvent::KeyRelease);
    pressSpace();
    ASSERT_TRUE(waitUntil([&] { return pane->isPlaying() && spaces.count >= 1; }));
    EXPECT_FALSE(button(*pane, "clearAllButton")->hasFocus()) << "Clear All took the focus from Play";
    pressSpace(); // while it plays
    ASSERT_TRUE(waitUntil([&] { return spaces.count >= 2; }));
    settle();
    EXPECT_EQ(textOf(*pane, "rawTranscription"), "two spaces on play");
    EXPECT_GT(pane->sampleCount(), 0);
    screenshot(window, QStringLiteral("diagnostics-two-spaces-on-play-results-kept"));
    ASSERT_TRUE(waitUntil([&] { return !pane->isPlaying(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(play->hasFocus()) << "Play takes the focus back when it plays no more";
    screenshot(window, QStringLiteral("diagnostics-after-playback-play-focused"));
}

TEST(DiagnosticsDevices, ErrorStateScreenshot)
{
    if (!soundServerAvailable() || !haveSpeechTools() || !displayAvailable())
        GTEST_SKIP() << "needs the test session";
    Session s;
    DiagnosticsView *pane = s.showPane();  // no speech provider
    // A run that stops for want of a provider still has to send runEnded, or recordSpeech would
    // wait its two minutes and fail.
    recordSpeech(*pane, spokenSamples(QStringLiteral("No provider")));
    EXPECT_EQ(pane->errorMessage(), "ASR not configured: ASR provider not configured");
    screenshot(s.window.get(), QStringLiteral("diagnostics-error"));
}

TEST(DiagnosticsDevices, WholeRunWithTheOnDeviceWhisperBaseModel)
{
    const QString modelFile = qEnvironmentVariable("QUILLMERE_TEST_MODELS") + "/whisper-base-ggml/ggml-base.bin";
    if (!QFile::exists(modelFile))
        QUILLMERE_NEEDS_SETUP("the Whisper base model is not set up");
    if (!soundServerAvailable() || !haveSpeechTools())
        GTEST_SKIP() << "needs the test session's sound server, espeak-ng and sox";
    Session s;
    const QString folder = s.shell.modelsBase() + "/models/ggerganov/whisper.cpp/openai_whisper-base";
    ASSERT_TRUE(QDir().mkpath(folder));
    // The model is linked in, not copied, and before build(), so that the features are built over
    // a folder that already holds it.
    ASSERT_TRUE(QFile::link(modelFile, folder + "/ggml-base.bin"));
    s.shell.build();
    ModelsFeature &models = *s.shell.models;
    models.transcription().selectModel(QStringLiteral("whisper-base"));
    runTask(models.transcription().loadActiveModel(), std::chrono::minutes(3));
    ASSERT_EQ(models.transcription().loadingState().kind(), ModelLoadingState::Kind::loaded);
    s.shell.settings->setActiveASRProvider(ActiveASRProvider::local());
    s.shell.settings->setCorrectionEnabled(true);  // with no correction provider

    DiagnosticsView *pane = s.showPane();
    recordSpeech(*pane, spokenSamples(QStringLiteral("The quick brown fox jumps over the lazy dog.")));
    EXPECT_EQ(pane->errorMessage(), "");
    const QString raw = textOf(*pane, "rawTranscription").toLower();
    EXPECT_TRUE(raw.contains("fox") && raw.contains("dog")) << raw.toStdString();
    // Correction is on but has no provider: the pane says so in the corrected box and leaves the
    // error message empty.
    EXPECT_EQ(textOf(*pane, "correctedTranscription"), "LLM not configured");
}

// The sound server goes away during a test recording, on a server of the test's own: the
// recording ends there and the pane says why, with or without anything heard first.
TEST(DiagnosticsDevices, ARecordingWhoseSoundServerWentAwaySaysSo)
{
    if (!soundServerAvailable())
        GTEST_SKIP() << "needs the test session's sound server";
    for (const bool heard : {false, true}) {
        SCOPED_TRACE(heard ? "after a tone" : "before anything was heard");
        // Each pass starts its own server, because the test kills it. It comes before Session, so
        // linuxPlatform() is called with this server running, and the pane goes before the server
        // object does.
        PrivateSoundServer server;
        ASSERT_TRUE(server.running()) << server.log().toStdString();
        Session s;
        DiagnosticsView *pane = s.showPane();  // no speech provider: the run fails in its own words
        button(*pane, "recordButton")->click();
        ASSERT_TRUE(waitUntil([&] { return pane->isInputOpen(); })) << pane->errorMessage().toStdString();
        const std::vector<qint16> tone = toneThenSilence(0.3, 0.5, 0.0);
        if (heard) {
            // The tone goes into this server's own fifo, and the temporary feeder is waited for on
            // the spot. The wait for the samples has to follow: what the server still held when
            // killed would be lost, and the exact sample count checked later would not be reached.
            MicFeeder(tone, 100, server.fifo()).wait();
            ASSERT_TRUE(waitUntil([&] { return pane->recordingSamples() >= tone.size(); }));
        }
        // SIGKILL gives the server no chance to close its streams, so the pane has to notice the
        // loss by itself; nothing presses Stop here.
        server.stop(SIGKILL);
        ASSERT_TRUE(waitUntil([&] { return !pane->isRecording(); })) << "the recording ends with its input";
        // The clip is handed over on a worker once the input has gone.
        ASSERT_TRUE(waitUntil([&] { return !pane->isFinishing(); }));
        if (heard) {
            // What was heard is the clip; the run on it goes on.
            const QString samples = QStringLiteral("Samples: %1").arg(tone.size());
            EXPECT_TRUE(waitUntil([&] { return textOf(*pane, "samples") == samples; }))
                << textOf(*pane, "samples").toStdString();
        } else {
            EXPECT_TRUE(waitUntil([&] { return !pane->errorMessage().isEmpty(); }));
            EXPECT_EQ(pane->errorMessage(), "No audio captured: The sound server went away");
            EXPECT_EQ(textOf(*pane, "samples"), "Samples: 0");
            if (displayAvailable())
                screenshot(s.window.get(), QStringLiteral("diagnostics-no-audio-sound-server-went-away"));
        }
    }
}

} // namespace
