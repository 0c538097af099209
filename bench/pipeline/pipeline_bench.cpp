// Pipeline timings on a real X server and sound server, printed as one JSON line:
//  - first-sample delay: from the hotkey press (an XTest key event) to the moment the first
//    captured sample was spoken into the microphone; the virtual microphone is fed a
//    continuous stream whose every 2 ms chunk carries its own sequence number;
//  - release-to-paste overhead: from the hotkey release to the text appearing in a focused
//    text field, minus the time the speech service itself took; once with an in-process
//    service that answers at once, once with the OpenAI transcription client against a
//    loopback server (the overhead then includes the WAV upload and the HTTP exchange);
//  - with --whisper MODEL.bin: release to paste of a spoken 4.4 s sentence (espeak-ng)
//    transcribed by the on-device Whisper engine, the whole wait a user has.
//   pipeline_bench [RUNS] [--whisper MODEL.bin] [--threads N]
// Needs QUILLMERE_TEST_DISPLAY (or DISPLAY), PULSE_SERVER and QUILLMERE_TEST_MIC_FIFO;
// bench/pipeline/run starts them.
#include "configuration/SettingsFeature.h"
#include "dictation/AccessibilityPaster.h"
#include "dictation/AudioCapture.h"
#include "dictation/DictationServices.h"
#include "dictation/HotkeyManager.h"
#include "dictation/LoopbackTranscriptionServer.h"
#include "dictation/RecordingCoordinator.h"
#include "models/LocalWhisperModel.h"
#include "platform/UserDefaults.h"
#include "platform/x11/PulseAudioSystem.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11KeyWatcher.h"
#include "platform/x11/X11Keystrokes.h"
#include "providers/ASRService.h"
#include "providers/CorrectionService.h"
#include "providers/LocalASRService.h"
#include "providers/OpenAIASRService.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

using namespace quillmere;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int chunkSamples = 32;  // 2 ms at 16 kHz
constexpr int residues = 32000;

double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Writes chunk n as 32 samples of value (n % residues) + 1, at real-time pace.
class Feeder {
public:
    explicit Feeder(const char *fifo) : m_fd(::open(fifo, O_WRONLY))
    {
        if (m_fd >= 0)
            m_thread = std::thread([this] { run(); });
    }
    ~Feeder()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

    // From now on silence, the clip spoken from this moment on, silence after it.
    void speak(std::vector<qint16> clip)
    {
        std::lock_guard guard(m_lock);
        m_clip = std::move(clip);
        m_clipAt = 0;
        m_speech = true;
    }
    bool speaking() const
    {
        std::lock_guard guard(m_lock);
        return m_clipAt < m_clip.size();
    }

    // When the chunk that carries this sample value was written.
    std::optional<Clock::time_point> writtenAt(float sample) const
    {
        const int value = int(std::lround(sample * 32768.0f));
        if (value < 1 || value > residues)
            return std::nullopt;
        std::lock_guard guard(m_lock);
        const long latest = long(m_times.size()) - 1;
        for (long n = latest; n >= 0 && n > latest - residues; --n)
            if (n % residues == value - 1)
                return m_times[size_t(n)];
        return std::nullopt;
    }

private:
    void run()
    {
        auto next = Clock::now();
        qint16 chunk[chunkSamples];
        for (long n = 0; !m_stop; ++n) {
            {
                std::lock_guard guard(m_lock);
                if (m_speech) {
                    std::fill(chunk, chunk + chunkSamples, qint16(0));
                    for (int i = 0; i < chunkSamples && m_clipAt < m_clip.size(); ++i)
                        chunk[i] = m_clip[m_clipAt++];
                } else {
                    std::fill(chunk, chunk + chunkSamples, qint16(n % residues + 1));
                    m_times.push_back(Clock::now());
                }
            }
            if (::write(m_fd, chunk, sizeof chunk) != ssize_t(sizeof chunk))
                return;
            next += std::chrono::milliseconds(2);
            std::this_thread::sleep_until(next);
        }
    }

    int m_fd;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    std::vector<Clock::time_point> m_times;
    bool m_speech = false;
    std::vector<qint16> m_clip;
    size_t m_clipAt = 0;
};

// espeak-ng's speech as 16 kHz mono samples (empty when it or sox is missing).
std::vector<qint16> spokenSentence(const QString &dir, const QString &text)
{
    const QString wav = dir + QStringLiteral("/sentence.wav"), raw = dir + QStringLiteral("/sentence.raw");
    auto run = [](const QString &program, const QStringList &args) {
        QProcess p;
        p.start(program, args);
        return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    if (!run(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("en-us+m1"), QStringLiteral("-w"), wav, text})
        || !run(QStringLiteral("sox"), {wav, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"),
                                        QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"),
                                        QStringLiteral("-e"), QStringLiteral("signed-integer"), QStringLiteral("-t"),
                                        QStringLiteral("raw"), raw}))
        return {};
    std::ifstream f(raw.toStdString(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<qint16> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

struct Probe {
    QString text;
    std::vector<float> firstSamples;
    std::atomic<double> serviceMs{0};
    QString endpoint;  // set: the OpenAI client against this loopback endpoint
    std::shared_ptr<LoadedWhisperModel> whisper; // set: the on-device engine
};

// The transcription endpoint on 127.0.0.1, answering with the probe's text at once.
class LoopbackServer {
public:
    explicit LoopbackServer(Probe &probe) : m_probe(probe) {}
    void setText(const QString &text)
    {
        std::lock_guard guard(m_lock);
        m_text = text.toStdString();
    }
    QString endpoint() const { return m_http.endpoint(); }

private:
    Probe &m_probe;
    std::mutex m_lock;
    std::string m_text;
    quillmere::test::LoopbackTranscriptionServer m_http{[this](const httplib::Request &, httplib::Response &response) {
        const auto begin = Clock::now();
        std::string text;
        {
            std::lock_guard guard(m_lock);
            text = m_text;
        }
        response.set_content("{\"text\":\"" + text + "\"}", "application/json");
        m_probe.serviceMs = msBetween(begin, Clock::now());
    }};
};

class ImmediateASR : public ASRService {
public:
    explicit ImmediateASR(Probe &probe) : m_probe(probe) {}
    QCoro::Task<QString> transcribe(std::vector<float> samples) override
    {
        const auto begin = Clock::now();
        m_probe.firstSamples.assign(samples.begin(), samples.begin() + std::min<size_t>(samples.size(), 4));
        const QString text = m_probe.text;
        m_probe.serviceMs = msBetween(begin, Clock::now());
        co_return text;
    }

private:
    Probe &m_probe;
};

class BenchServices : public DictationServices {
public:
    explicit BenchServices(Probe &probe) : m_probe(probe) {}
    bool modelsLoading() const override { return false; }
    std::unique_ptr<ASRService> makeASRService() const override
    {
        if (m_probe.whisper)
            return std::make_unique<LocalASRService>(m_probe.whisper);
        if (!m_probe.endpoint.isEmpty())
            return std::make_unique<OpenAIASRService>(QStringLiteral("bench-key"),
                                                      OpenAIASRConfig{QStringLiteral("whisper-1"), m_probe.endpoint, {}});
        return std::make_unique<ImmediateASR>(m_probe);
    }
    bool correctionEnabled() const override { return false; }
    std::unique_ptr<CorrectionService> makeCorrectionService() const override { return nullptr; }

private:
    Probe &m_probe;
};

template <typename Pred>
bool spinUntil(Pred pred, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

// Like spinUntil, but the main thread sleeps between looks (1 ms), as the application's does
// while the engine works: a spinning main thread would take a core from the engine.
template <typename Pred>
bool idleUntil(Pred pred, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer look;
    look.setTimerType(Qt::PreciseTimer);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (pred() || clock.elapsed() > limitMs)
            loop.quit();
    });
    look.start(1);
    if (!pred())
        loop.exec();
    return pred();
}

void spinFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    // The log lines of the pipeline go to standard error; standard output gets the JSON.
    const int jsonFd = ::dup(1);
    ::dup2(2, 1);

    const char *display = std::getenv("QUILLMERE_TEST_DISPLAY");
    if (display && *display)
        qputenv("DISPLAY", display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    const char *fifo = std::getenv("QUILLMERE_TEST_MIC_FIFO");
    if (!fifo) {
        std::fprintf(stderr, "pipeline_bench: QUILLMERE_TEST_MIC_FIFO is not set (use bench/pipeline/run)\n");
        return 2;
    }
    int runs = 12, threads = 0;
    std::string whisperModel;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--whisper") && i + 1 < argc)
            whisperModel = argv[++i];
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else
            runs = std::max(2, std::atoi(argv[i]));
    }

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    QLineEdit target;
    target.resize(600, 40);
    target.show();
    target.activateWindow();
    target.windowHandle()->requestActivate();
    if (!spinUntil([&] { target.activateWindow(); return target.hasFocus() && target.isActiveWindow(); }, 5000)) {
        std::fprintf(stderr, "pipeline_bench: the text field did not get the focus\n");
        return 1;
    }
    Clock::time_point pastedAt;
    QObject::connect(&target, &QLineEdit::textChanged, [&] { pastedAt = Clock::now(); });

    Feeder feeder(fifo);
    if (!feeder.ok()) {
        std::fprintf(stderr, "pipeline_bench: cannot open %s\n", fifo);
        return 1;
    }

    QTemporaryDir dir;
    SettingsFeature settings(UserDefaults::atFile(dir.filePath("defaults.ini")));
    settings.setHotkeyKeyCode(61);
    Probe probe;
    RecordingState state;
    auto paster = std::make_unique<AccessibilityPaster>(std::make_unique<X11Clipboard>(), std::make_unique<X11Keystrokes>());
    AccessibilityPaster *pasterView = paster.get();
    PulseAudioSystem audio;
    RecordingCoordinator coordinator(state, std::make_unique<AudioCapture>(audio, &settings), std::move(paster),
                                     std::make_unique<BenchServices>(probe));
    HotkeyManager manager(coordinator, settings, nullptr, std::make_unique<X11KeyWatcher>());
    manager.registerHotkey();
    X11Keystrokes keys;
    spinFor(300);

    LoopbackServer server(probe);
    std::vector<double> firstSample, overhead, loopbackOverhead;
    double coldFirstSample = -1;
    int failures = 0;
    for (int run = 0; run < 2 * runs; ++run) {
        const bool loopback = run >= runs;
        probe.endpoint = loopback ? server.endpoint() : QString();
        probe.text = QStringLiteral("run %1").arg(run);
        server.setText(probe.text);
        probe.firstSamples.clear();
        target.clear();
        pastedAt = {};

        const auto pressAt = Clock::now();
        keys.postKey(108, true);
        spinFor(400);
        const auto releaseAt = Clock::now();
        keys.postKey(108, false);
        const bool pasted = spinUntil([&] { return target.text() == probe.text; }, 3000);
        spinUntil([&] { return !pasterView->restorePending(); }, 2000);
        spinUntil([&] { return state.phase().kind() == RecordingPhase::Kind::ready; }, 3000);
        if (!pasted) {
            ++failures;
            continue;
        }
        const double pasteOverhead = msBetween(releaseAt, pastedAt) - probe.serviceMs;
        if (loopback) {
            loopbackOverhead.push_back(pasteOverhead);
        } else {
            std::optional<Clock::time_point> spokenAt;
            if (!probe.firstSamples.empty())
                spokenAt = feeder.writtenAt(probe.firstSamples.front());
            if (!spokenAt) {
                ++failures;
                continue;
            }
            const double delay = msBetween(pressAt, *spokenAt);
            if (run == 0)
                coldFirstSample = delay;
            else
                firstSample.push_back(delay);
            overhead.push_back(pasteOverhead);
        }
        spinFor(100);
    }

    // The on-device engine: the spoken sentence while the key is held, then the wait for its
    // text (the first run warms the engine up and is not counted).
    std::vector<double> whisperPaste;
    QString whisperText;
    if (!whisperModel.empty()) {
        const std::vector<qint16> sentence = spokenSentence(
            dir.path(), QStringLiteral("Please remind me to send the quarterly report to the finance team before Friday."));
        if (sentence.empty()) {
            std::fprintf(stderr, "pipeline_bench: espeak-ng and sox are needed for the spoken sentence\n");
            return 1;
        }
        engine::whisper::EngineOptions options;
        options.maxThreads = threads;
        options.desktopLanguage = "en";
        probe.whisper = std::make_shared<LoadedWhisperModel>(engine::whisper::Engine::load(whisperModel, options),
                                                             QStringLiteral("bench"));
        probe.endpoint.clear();
        for (int run = 0; run <= runs; ++run) {
            target.clear();
            pastedAt = {};
            keys.postKey(108, true);
            feeder.speak(sentence);
            idleUntil([&] { return !feeder.speaking(); }, 30000);
            idleUntil([] { return false; }, 200);
            const auto releaseAt = Clock::now();
            keys.postKey(108, false);
            const bool pasted = idleUntil([&] { return !target.text().isEmpty(); }, 30000);
            idleUntil([&] { return !pasterView->restorePending(); }, 2000);
            idleUntil([&] { return state.phase().kind() == RecordingPhase::Kind::ready; }, 30000);
            if (!pasted) {
                ++failures;
                continue;
            }
            whisperText = target.text();
            if (run > 0)
                whisperPaste.push_back(msBetween(releaseAt, pastedAt));
            idleUntil([] { return false; }, 300);
        }
    }

    const auto maxOf = [](const std::vector<double> &v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); };
    const auto ms = [](double v) { return std::round(v * 10) / 10; }; // one decimal is what a run resolves
    nlohmann::json j = {
        {"bench", "pipeline"},
        {"runs", runs},
        {"failures", failures},
        {"first_sample_delay_ms",
         {{"cold", ms(coldFirstSample)}, {"warm_median", ms(median(firstSample))}, {"warm_max", ms(maxOf(firstSample))}}},
        {"release_to_paste_overhead_ms",
         {{"in_process_median", ms(median(overhead))},
          {"in_process_max", ms(maxOf(overhead))},
          {"loopback_openai_median", ms(median(loopbackOverhead))},
          {"loopback_openai_max", ms(maxOf(loopbackOverhead))}}},
    };
    if (!whisperModel.empty())
        j["local_whisper_release_to_paste_ms"] = {{"median", ms(median(whisperPaste))},
                                                  {"max", ms(maxOf(whisperPaste))},
                                                  {"threads", threads},
                                                  {"text", whisperText.toStdString()}};
    // Invalid UTF-8 in a transcript is replaced rather than thrown on.
    const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (::write(jsonFd, line.data(), line.size()) < 0)
        return 1;
    return failures ? 1 : 0;
}
