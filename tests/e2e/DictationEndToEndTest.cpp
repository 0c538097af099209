// The whole road in a real session: the built application runs as its own process on the test
// X server with the tray host, the sound server's virtual microphone, the session keyring and
// a fake transcription server on 127.0.0.1 and a clipboard manager. Holding Right Alt while
// speech is fed to the microphone must end with the server's text in the focused window and
// the old clipboard back, and the old clipboard must outlive the application.
#include "AppSession.h"
#include "configuration/SettingsFeature.h"
#include "dictation/LoopbackTranscriptionServer.h"
#include "platform/UserDefaults.h"
#include "support/async.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <httplib.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace quillmere;
using namespace std::chrono_literals;
using namespace quillmere::test;

namespace {

const QString kAnswer = QStringLiteral("Hello from the fake server.");
const QString kOldClipboard = QStringLiteral("what was on the clipboard before");
const QString kSpeech = QStringLiteral("Quillmere turns speech into text");
constexpr int kRightAltKeycode = 108;
constexpr int kMicRate = 16000;

struct Upload {
    std::string authorization;
    std::string model;
    std::string fileName;
    std::string fileType;
    std::string wav;
};

// The OpenAI transcription endpoint, answering every upload with kAnswer.
class FakeTranscriptionServer {
public:
    QString endpoint() const { return m_http.endpoint(); }
    std::vector<Upload> uploads()
    {
        std::lock_guard lock(m_mutex);
        return m_uploads;
    }

private:
    std::mutex m_mutex;
    std::vector<Upload> m_uploads;
    test::LoopbackTranscriptionServer m_http{[this](const httplib::Request &req, httplib::Response &res) {
        Upload u;
        u.authorization = req.get_header_value("Authorization");
        if (req.has_file("file")) {
            const auto file = req.get_file_value("file");
            u.wav = file.content;
            u.fileName = file.filename;
            u.fileType = file.content_type;
        }
        if (req.has_file("model"))
            u.model = req.get_file_value("model").content;
        {
            std::lock_guard lock(m_mutex);
            m_uploads.push_back(std::move(u));
        }
        res.set_content("{\"text\":\"" + kAnswer.toStdString() + "\"}", "application/json");
    }};
};

std::vector<float> pcm16ToFloat(const char *data, size_t bytes)
{
    std::vector<float> out(bytes / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int16_t v;
        std::memcpy(&v, data + 2 * i, 2);
        out[i] = float(v) / 32768.0f;
    }
    return out;
}

// Best normalised correlation of the window against the signal, and where it is.
std::pair<double, size_t> bestMatch(const std::vector<float> &signal, const float *window, size_t length)
{
    double windowEnergy = 0;
    for (size_t i = 0; i < length; ++i)
        windowEnergy += double(window[i]) * window[i];
    double best = -1;
    size_t where = 0;
    if (signal.size() < length || windowEnergy <= 0)
        return {best, where};
    for (size_t offset = 0; offset + length <= signal.size(); ++offset) {
        double dot = 0, energy = 0;
        const float *s = signal.data() + offset;
        for (size_t i = 0; i < length; ++i) {
            dot += double(s[i]) * window[i];
            energy += double(s[i]) * s[i];
        }
        if (energy <= 0)
            continue;
        const double c = dot / std::sqrt(energy * windowEnergy);
        if (c > best) {
            best = c;
            where = offset;
        }
    }
    return {best, where};
}

// Mapped 80 x 80 override-redirect windows on the root: the recording indicator.
int visibleIndicators(Display *display)
{
    Window root = DefaultRootWindow(display), parent, *children = nullptr;
    unsigned count = 0;
    int found = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return 0;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable && a.width == 80
            && a.height == 80 && a.override_redirect)
            ++found;
    }
    if (children)
        XFree(children);
    return found;
}

} // namespace

TEST(DictationEndToEnd, HoldingRightAltDictatesIntoTheFocusedWindow)
{
    const QString display = qEnvironmentVariable("QUILLMERE_TEST_DISPLAY");
    const QString fifo = qEnvironmentVariable("QUILLMERE_TEST_MIC_FIFO");
    if (display.isEmpty() || fifo.isEmpty() || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs the X server, tray, keyring and virtual microphone that scripts/test starts";
    ASSERT_TRUE(haveSpeechTools() && haveTool("import") && haveTool("xfce4-clipman"));

    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString home = work.filePath(QStringLiteral("home"));
    QDir().mkpath(home + QStringLiteral("/.config/Quillmere"));

    // The speech, as the microphone will carry it.
    const QByteArray speechBytes = sampleBytes(spokenSamples(kSpeech));
    const std::vector<float> speech = pcm16ToFloat(speechBytes.constData(), size_t(speechBytes.size()));
    ASSERT_GT(speech.size(), size_t(kMicRate));

    // Prepared settings: the remote provider on the fake server, its key in the keyring, hotkey 61.
    FakeTranscriptionServer server;
    const QString providerId = QStringLiteral("e2e-openai");
    ASSERT_NO_FATAL_FAILURE(useRemoteSpeechProvider(home, providerId, server.endpoint(), QStringLiteral("sk-e2e-secret")));

    const QProcessEnvironment env = freshHome(home, display);

    Display *x = XOpenDisplay(display.toUtf8().constData());
    ASSERT_NE(x, nullptr);
    // The desktop's clipboard manager, running before anything is copied.
    Child clipboardManager(QStringLiteral("xfce4-clipman"));
    clipboardManager.start(QStringLiteral("xfce4-clipman"), {}, env);
    const Atom managerSelection = XInternAtom(x, "CLIPBOARD_MANAGER", False);
    ASSERT_TRUE(waitUntil([&] { return XGetSelectionOwner(x, managerSelection) != None; }, startLimit))
        << clipboardManager.errors().toStdString();

    Child target(QStringLiteral("target"));
    Child app(QStringLiteral("quillmere"));
    ASSERT_NO_FATAL_FAILURE(startTargetAndApp(target, kOldClipboard, app, env));

    const int mic = ::open(fifo.toLocal8Bit().constData(), O_WRONLY);
    ASSERT_GE(mic, 0);

    // Key down and the first sound at the same moment; 100 ms chunks in real time.
    std::atomic<bool> fed{false};
    XTestFakeKeyEvent(x, kRightAltKeycode, True, CurrentTime);
    XFlush(x);
    std::thread feeder([&] {
        const size_t chunk = kMicRate / 10 * 2;
        auto next = std::chrono::steady_clock::now();
        for (qsizetype at = 0; at < speechBytes.size(); at += qsizetype(chunk)) {
            const size_t n = std::min(chunk, size_t(speechBytes.size() - at));
            if (::write(mic, speechBytes.constData() + at, n) != ssize_t(n))
                break;
            next += 100ms;
            std::this_thread::sleep_until(next);
        }
        fed = true;
    });

    // Mid-speech, once the indicator is up: the tray and the indicator as the user sees them.
    waitUntil([&] { return visibleIndicators(x) == 1 || fed; }, startLimit);
    const int indicators = visibleIndicators(x);
    const QString artifacts = qEnvironmentVariable("QUILLMERE_TEST_ARTIFACTS", work.path());
    QDir().mkpath(artifacts);
    QProcessEnvironment shotEnv = QProcessEnvironment::systemEnvironment();
    shotEnv.insert(QStringLiteral("DISPLAY"), display);
    const bool shot = run(QStringLiteral("import"),
                          {QStringLiteral("-window"), QStringLiteral("root"), artifacts + QStringLiteral("/e2e-recording.png")},
                          shotEnv);

    feeder.join();
    // The last chunk still passes the sound server's buffers on its way to the app's capture,
    // and nothing outside the app marks its arrival: a short margin before the key goes up.
    QEventLoop tail;
    QTimer::singleShot(200, &tail, &QEventLoop::quit);
    tail.exec();
    XTestFakeKeyEvent(x, kRightAltKeycode, False, CurrentTime);
    XFlush(x);
    ::close(mic);

    EXPECT_TRUE(shot) << "screenshot of the recording";
    EXPECT_EQ(indicators, 1) << "the indicator shows while recording";

    ASSERT_TRUE(target.waitForLine(QStringLiteral("TEXT:") + kAnswer, 30s))
        << "target saw: " << target.lines().join('\n').toStdString() << "\napp log:\n"
        << app.lines().join('\n').toStdString() << app.errors().toStdString();

    // The clipboard gets its old text back once the window has fetched the dictated one.
    const auto clipboardComesBack = [&] {
        // Asked again and again until it has (the restore runs on the paster's own timer).
        for (int attempt = 0; attempt < 30; ++attempt) {
            pause(200ms);
            const int before = target.lines().size();
            target.send("clipboard");
            if (!waitUntil([&] { return target.lineStartingWith(QStringLiteral("CLIPBOARD:"), before).has_value(); }))
                return false;
            if (*target.lineStartingWith(QStringLiteral("CLIPBOARD:"), before) == QStringLiteral("CLIPBOARD:") + kOldClipboard)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(clipboardComesBack()) << "old clipboard text not restored";

    // One upload, a 16 kHz mono 16-bit WAV holding the whole speech from its first word on.
    const std::vector<Upload> uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const Upload &u = uploads.front();
    EXPECT_EQ(u.authorization, "Bearer sk-e2e-secret");
    EXPECT_EQ(u.model, "gpt-4o-mini-transcribe");
    EXPECT_EQ(u.fileName, "audio.wav");
    EXPECT_EQ(u.fileType, "audio/wav");
    ASSERT_GE(u.wav.size(), 44u);
    EXPECT_EQ(u.wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u.wav.substr(8, 4), "WAVE");
    uint16_t channels, bits;
    uint32_t rate;
    std::memcpy(&channels, u.wav.data() + 22, 2);
    std::memcpy(&rate, u.wav.data() + 24, 4);
    std::memcpy(&bits, u.wav.data() + 34, 2);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(rate, 16000u);
    EXPECT_EQ(bits, 16);
    const std::vector<float> uploaded = pcm16ToFloat(u.wav.data() + 44, u.wav.size() - 44);

    size_t onset = 0, end = speech.size();
    while (onset < speech.size() && std::fabs(speech[onset]) < 0.02f)
        ++onset;
    while (end > onset && std::fabs(speech[end - 1]) < 0.02f)
        --end;
    const size_t window = kMicRate * 4 / 10;
    ASSERT_GT(end - onset, 3 * window);
    const auto [firstScore, firstAt] = bestMatch(uploaded, speech.data() + onset, window);
    const auto [lastScore, lastAt] = bestMatch(uploaded, speech.data() + end - window, window);
    std::printf("upload: %.3f s of audio; first word match %.3f at %.3f s, last word match %.3f at %.3f s\n",
                double(uploaded.size()) / kMicRate, firstScore, double(firstAt) / kMicRate, lastScore,
                double(lastAt) / kMicRate);
    EXPECT_GT(firstScore, 0.8) << "the first word is in the upload";
    EXPECT_GT(lastScore, 0.8) << "the last word is in the upload";
    const double gap = (double(lastAt) - double(firstAt)) / kMicRate;
    const double expectedGap = double(end - window - onset) / kMicRate;
    EXPECT_NEAR(gap, expectedGap, 0.03) << "nothing lost in between";

    // The log lines of one dictation, in order.
    const QStringList expected = {
        QStringLiteral("Hotkey registered: Hold configured key to record, release to transcribe"),
        QStringLiteral("Starting recording..."),
        QStringLiteral("[Recording] Started"),
        QStringLiteral("Stopping recording, processing..."),
        QStringLiteral("[AX] Attempting to paste text: ") + kAnswer + QStringLiteral("..."),
        QStringLiteral("[AX] Using clipboard + Ctrl+V..."),
        QStringLiteral("[AX] SUCCESS via clipboard + Ctrl+V"),
        QStringLiteral("[Recording] Complete: raw=\"") + kAnswer + QStringLiteral("\" corrected=\"nil\""),
    };
    const QStringList log = app.lines();
    int at = 0;
    for (const QString &line : expected) {
        const int found = log.indexOf(line, at);
        EXPECT_GE(found, 0) << "missing or out of order: " << line.toStdString() << "\nlog:\n"
                            << log.join('\n').toStdString();
        if (found >= 0)
            at = found + 1;
    }
    EXPECT_TRUE(app.running()) << "the application keeps running";

    // Quitting (as a session that ends does, with SIGTERM) leaves the clipboard served: the old
    // text is still there once the application is gone.
    app.stop();
    EXPECT_TRUE(app.endedCleanly()) << app.errors().toStdString();
    EXPECT_TRUE(clipboardComesBack()) << "the clipboard did not outlive the application";

    XCloseDisplay(x);
    target.stop();
    RemoteASRProvider(providerId, QString(), RemoteASRProviderType::openai).storeAPIKey(QString());
}
