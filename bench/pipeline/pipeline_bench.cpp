// Pipeline timings on a real X server and sound server, printed as one JSON line:
//  - first-sample delay: from the hotkey press (an XTest key event) to the moment the first
//    captured sample was spoken into the microphone; the virtual microphone is fed a
//    continuous stream whose every 2 ms chunk carries its own sequence number;
//  - release-to-paste overhead: from the hotkey release to the text appearing in a focused
//    text field, minus the time the speech service itself took; once with an in-process
//    service that answers at once, once with the OpenAI transcription client against a
//    loopback server (the overhead then includes the WAV upload and the HTTP exchange).
// Needs QUILLMERE_TEST_DISPLAY (or DISPLAY), PULSE_SERVER and QUILLMERE_TEST_MIC_FIFO;
// bench/pipeline/run starts them.
#include "configuration/SettingsFeature.h"
#include "dictation/AccessibilityPaster.h"
#include "dictation/AudioCapture.h"
#include "dictation/DictationServices.h"
#include "dictation/LoopbackTranscriptionServer.h"
#include "dictation/HotkeyManager.h"
#include "dictation/RecordingCoordinator.h"
#include "platform/UserDefaults.h"
#include "platform/x11/PulseAudioSystem.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11KeyWatcher.h"
#include "platform/x11/X11Keystrokes.h"
#include "providers/ASRService.h"
#include "providers/CorrectionService.h"
#include "providers/OpenAIASRService.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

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
            std::fill(chunk, chunk + chunkSamples, qint16(n % residues + 1));
            {
                std::lock_guard guard(m_lock);
                m_times.push_back(Clock::now());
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
};

struct Probe {
    QString text;
    std::vector<float> firstSamples;
    std::atomic<double> serviceMs{0};
    QString endpoint;  // set: the OpenAI client against this loopback endpoint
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
    const int runs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 12;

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

    const auto maxOf = [](const std::vector<double> &v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); };
    char line[640];
    std::snprintf(line, sizeof line,
                  "{\"bench\":\"pipeline\",\"runs\":%d,\"failures\":%d,"
                  "\"first_sample_delay_ms\":{\"cold\":%.1f,\"warm_median\":%.1f,\"warm_max\":%.1f},"
                  "\"release_to_paste_overhead_ms\":{\"in_process_median\":%.1f,\"in_process_max\":%.1f,"
                  "\"loopback_openai_median\":%.1f,\"loopback_openai_max\":%.1f}}\n",
                  runs, failures, coldFirstSample, median(firstSample), maxOf(firstSample), median(overhead),
                  maxOf(overhead), median(loopbackOverhead), maxOf(loopbackOverhead));
    if (::write(jsonFd, line, strlen(line)) < 0)
        return 1;
    return failures ? 1 : 0;
}
