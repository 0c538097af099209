#pragma once
// Feeds 16 kHz mono s16le audio into the virtual microphone's FIFO at real-time pace.
#include <QByteArray>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace quillmere::test {

inline const char *micFifo()
{
    const char *path = std::getenv("QUILLMERE_TEST_MIC_FIFO");
    return path && *path ? path : nullptr;
}

// A tone of the given amplitude, then silence.
inline std::vector<qint16> toneThenSilence(double toneSeconds, double amplitude, double silenceSeconds)
{
    std::vector<qint16> samples;
    const int tone = int(toneSeconds * 16000), silence = int(silenceSeconds * 16000);
    for (int i = 0; i < tone; ++i)
        samples.push_back(qint16(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * 440.0 * i / 16000.0))));
    samples.insert(samples.end(), size_t(silence), 0);
    return samples;
}

class MicFeeder {
public:
    // Starts writing at once on a thread of its own, 100 ms per chunk.
    // fifo: another pipe source's file (default: the test session's virtual microphone).
    explicit MicFeeder(std::vector<qint16> samples, int chunkMs = 100, std::string fifo = {})
        : m_samples(std::move(samples)), m_fifo(fifo.empty() ? std::string(micFifo()) : std::move(fifo))
    {
        m_thread = std::thread([this, chunkMs] { run(chunkMs); });
    }
    ~MicFeeder() { wait(); }
    void wait()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    bool done() const { return m_done; }
    bool failed() const { return m_failed; }

private:
    void run(int chunkMs)
    {
        const int fd = ::open(m_fifo.c_str(), O_WRONLY);
        if (fd < 0) {
            m_failed = true;
            m_done = true;
            return;
        }
        const size_t chunk = size_t(16 * chunkMs);
        auto next = std::chrono::steady_clock::now();
        for (size_t at = 0; at < m_samples.size(); at += chunk) {
            const size_t n = std::min(chunk, m_samples.size() - at);
            const char *bytes = reinterpret_cast<const char *>(m_samples.data() + at);
            size_t left = n * 2;
            while (left > 0) {
                const ssize_t written = ::write(fd, bytes, left);
                if (written <= 0) {
                    m_failed = true;
                    break;
                }
                bytes += written;
                left -= size_t(written);
            }
            next += std::chrono::milliseconds(chunkMs);
            std::this_thread::sleep_until(next);
        }
        ::close(fd);
        m_done = true;
    }

    std::vector<qint16> m_samples;
    std::string m_fifo;
    std::thread m_thread;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_failed{false};
};

} // namespace quillmere::test
