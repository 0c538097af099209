/*
 * Records from a Qt audio device on a dedicated thread and lists the devices to record from.
 * PulseAudioInput takes the calls and passes them to a CaptureWorker on the audio thread, blocking
 * until each is done. The worker reads the stream, cuts it into blocks of channel 0 and appends
 * them through CaptureEngine to a locked buffer, which stop() takes over whole. The level crosses
 * threads as an atomic, without the lock.
 */
#include "platform/x11/QtAudioSystem.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace quillmere {

class CaptureEngine;

namespace {

// Sound-server fragments of about 20 ms keep the start and the tail of a recording short.
constexpr int fragmentMs = 20;

// Reads the first sample of a frame, which is channel 0. The memcpy is there because a frame in a
// byte buffer need not be aligned for its type.
float sampleAt(const char *frame, QAudioFormat::SampleFormat format)
{
    switch (format) {
    case QAudioFormat::Float: {
        float v;
        std::memcpy(&v, frame, sizeof v);
        return v;
    }
    case QAudioFormat::Int16: {
        qint16 v;
        std::memcpy(&v, frame, sizeof v);
        // Maps -32768 to -1 and 32767 to just under 1.
        return float(v) / 32768.0f;
    }
    case QAudioFormat::Int32: {
        qint32 v;
        std::memcpy(&v, frame, sizeof v);
        // Divided as a double, since a float cannot hold all 32 bits; the rounding happens once,
        // at the end.
        return float(double(v) / 2147483648.0);
    }
    case QAudioFormat::UInt8:
        // Unsigned samples rest at 128: 0 gives -1, 128 gives 0 and 255 gives about 0.992. The
        // cast matters where char is signed, as 200 would otherwise read as -56.
        return (float(quint8(*frame)) - 128.0f) / 128.0f;
    default:
        return 0;
    }
}

} // namespace

void QtAudioSystem::appendChannelZero(const char *data, qsizetype frames, const QAudioFormat &format,
                                     std::vector<float> &out)
{
    const int frameBytes = format.bytesPerFrame();
    const QAudioFormat::SampleFormat sampleFormat = format.sampleFormat();
    // Steps by whole frames, so the other channels are skipped: in 16-bit stereo a frame has 4
    // bytes, and frame 3 is read at byte 12.
    for (qsizetype i = 0; i < frames; ++i)
        out.push_back(sampleAt(data + i * frameBytes, sampleFormat));
}

// Lives on the audio thread: owns the sound-server stream, cuts what it delivers into
// 4096-frame blocks of channel 0 and hands each block to the engine.
class CaptureWorker : public QObject {
public:
    explicit CaptureWorker(CaptureEngine &engine) : m_engine(engine) {}
    ~CaptureWorker() override { closeSource(); }

    // Empty on success, else the reason.
    QString open(const QAudioDevice &device);
    // Takes what the stream still holds, stops it and passes on the last partial block.
    void close();
    double sampleRate() const { return m_format.sampleRate(); }

private:
    void drain();
    void deliver(const float *block, size_t frames);
    void closeSource();

    CaptureEngine &m_engine;
    // Kept after close() for the next recording from the same device; m_io is set only while the
    // stream runs.
    QAudioSource *m_source = nullptr;
    QIODevice *m_io = nullptr;
    QAudioFormat m_format;
    QByteArray m_deviceId;
    QByteArray m_carry;            // bytes of an incomplete frame
    std::vector<float> m_pending;  // channel-0 samples of the block being filled
};

// What the calling thread and the audio thread share. m_bufferLock guards m_buffer and m_level is
// atomic; m_recording and m_lastRate have no guard, as only the caller's side touches them.
class CaptureEngine {
public:
    CaptureEngine()
    {
        m_thread.setObjectName(QStringLiteral("audio capture"));
        m_thread.start(QThread::TimeCriticalPriority);
        m_worker = new CaptureWorker(*this);
        m_worker->moveToThread(&m_thread);
    }

    ~CaptureEngine()
    {
        CaptureWorker *worker = m_worker;
        // The worker is deleted on its own thread, where its stream was started, and before quit()
        // ends the event loop that runs this call.
        QMetaObject::invokeMethod(worker, [worker] { delete worker; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    // Blocks until the work is done, so the work may capture the caller's locals by reference.
    // Called from the audio thread itself it would deadlock.
    template <typename F>
    void onAudioThread(F &&work)
    {
        QMetaObject::invokeMethod(m_worker, std::forward<F>(work), Qt::BlockingQueuedConnection);
    }

    void append(const float *block, size_t frames)
    {
        // Metered before the lock is taken, which keeps the locked part down to the copy.
        m_level.store(inputLevel(block, frames), std::memory_order_relaxed);
        std::lock_guard guard(m_bufferLock);
        m_buffer.insert(m_buffer.end(), block, block + frames);
    }

    QThread m_thread;
    CaptureWorker *m_worker = nullptr;
    std::mutex m_bufferLock;
    std::vector<float> m_buffer;
    std::atomic<float> m_level{0};
    bool m_recording = false;
    double m_lastRate = 0;
};

QString CaptureWorker::open(const QAudioDevice &device)
{
    if (m_source && m_deviceId != device.id())
        closeSource();
    if (!m_source) {
        // Floats are asked for at the device's own rate and channel count; a device that refuses
        // them is recorded in its preferred format, which sampleAt converts.
        QAudioFormat format = device.preferredFormat();
        format.setSampleFormat(QAudioFormat::Float);
        if (!device.isFormatSupported(format))
            format = device.preferredFormat();
        if (format.sampleRate() <= 0 || format.channelCount() <= 0)
            return QStringLiteral("The audio input offers no usable format");
        m_format = format;
        m_deviceId = device.id();
        m_source = new QAudioSource(device, format, this);
        // Takes effect only when set before start(). The duration is in microseconds: 20 ms is
        // 20000, which at 48000 Hz in mono floats makes 960 frames or 3840 bytes.
        m_source->setBufferSize(qsizetype(format.bytesForDuration(fragmentMs * 1000)));
    }
    m_carry.clear();
    m_pending.clear();
    // One block is the most it ever holds, so filling it does not reallocate.
    m_pending.reserve(QtAudioSystem::blockFrames);
    m_io = m_source->start();
    if (!m_io || m_source->error() != QAudio::NoError) {
        // Read before closeSource() deletes the source that holds it.
        const QAudio::Error error = m_source->error();
        closeSource();
        if (error == QAudio::FatalError)
            return QStringLiteral("The sound server is not available");
        return QStringLiteral("The audio input device could not be opened");
    }
    QObject::connect(m_io, &QIODevice::readyRead, this, [this] { drain(); });
    return {};
}

void CaptureWorker::drain()
{
    if (!m_io)
        return;
    const int frameBytes = m_format.bytesPerFrame();
    if (frameBytes <= 0)
        return;
    QByteArray bytes = m_io->readAll();
    if (bytes.isEmpty())
        return;
    if (!m_carry.isEmpty()) {
        bytes.prepend(m_carry);
        m_carry.clear();
    }
    // Only whole frames are converted: with 8-byte frames, 20 bytes make 2 frames and the last 4
    // bytes wait in m_carry for the next read.
    const qsizetype frames = bytes.size() / frameBytes;
    // Whole blocks go on as they fill; the rest waits for more input or the stop.
    qsizetype done = 0;
    while (done < frames) {
        // At least 1 here, because a full block is delivered and cleared at once. With 4000
        // samples pending and 200 new frames, 96 complete the block and 104 begin the next.
        const qsizetype room = qsizetype(QtAudioSystem::blockFrames) - qsizetype(m_pending.size());
        const qsizetype take = std::min(room, frames - done);
        QtAudioSystem::appendChannelZero(bytes.constData() + done * frameBytes, take, m_format, m_pending);
        done += take;
        if (m_pending.size() == size_t(QtAudioSystem::blockFrames)) {
            deliver(m_pending.data(), m_pending.size());
            m_pending.clear();
        }
    }
    const qsizetype rest = bytes.size() - frames * frameBytes;
    if (rest > 0)
        m_carry = bytes.right(rest);
}

void CaptureWorker::deliver(const float *block, size_t frames)
{
    m_engine.append(block, frames);
}

void CaptureWorker::close()
{
    // Drained before the stop, while the stream's device can still be read.
    drain();
    if (m_source)
        m_source->stop();
    // A readyRead that still arrives after this finds no device, and drain() returns.
    m_io = nullptr;
    if (!m_pending.empty()) {
        deliver(m_pending.data(), m_pending.size());
        m_pending.clear();
    }
    m_carry.clear();
}

// Does nothing harmful when repeated or when no source is open. m_format stays, so sampleRate()
// still answers.
void CaptureWorker::closeSource()
{
    if (m_source) {
        m_source->stop();
        delete m_source;
        m_source = nullptr;
    }
    m_io = nullptr;
    m_deviceId.clear();
}


namespace {

// Falls back to the default input for an empty id or one no longer listed; the result is null when
// there is no input at all.
QAudioDevice deviceWithId(const QString &id)
{
    if (!id.isEmpty()) {
        const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
        for (const QAudioDevice &device : inputs) {
            if (QString::fromUtf8(device.id()) == id)
                return device;
        }
    }
    return QMediaDevices::defaultAudioInput();
}

// The caller's side of a capture: start() and stop() run the worker's steps on the audio thread
// and wait for them.
class PulseAudioInput final : public AudioInput {
public:
    void start(const QString &deviceId) override
    {
        if (m_engine.m_recording)
            return;
        {
            std::lock_guard guard(m_engine.m_bufferLock);
            m_engine.m_buffer.clear();
        }
        const QAudioDevice device = deviceWithId(deviceId);
        if (device.isNull())
            throw AudioCaptureError(QStringLiteral("No audio input device is available"));
        QString failure;
        CaptureWorker *worker = m_engine.m_worker;
        m_engine.onAudioThread([&] { failure = worker->open(device); });
        if (!failure.isEmpty())
            throw AudioCaptureError(failure);
        // Set only once the stream runs, so a failed start leaves nothing to stop and can be tried
        // again.
        m_engine.m_recording = true;
    }

    CapturedAudio stop() override
    {
        CapturedAudio result;
        if (m_engine.m_recording) {
            CaptureWorker *worker = m_engine.m_worker;
            double rate = 0;
            m_engine.onAudioThread([&] {
                // Passes on the last part-block, so the buffer is complete before it is taken
                // below.
                worker->close();
                rate = worker->sampleRate();
            });
            m_engine.m_recording = false;
            // Reset after the close, since the last block stores a level of its own.
            m_engine.m_level.store(0, std::memory_order_relaxed);
            {
                std::lock_guard guard(m_engine.m_bufferLock);
                // Hands the samples over without a copy, so the lock is held only briefly.
                result.samples.swap(m_engine.m_buffer);
            }
            m_engine.m_lastRate = rate;
            result.sampleRate = rate;
        } else {
            // Nothing was recording: no samples, but still a rate, from the default input or else
            // from the last recording (0 if there was none).
            const QAudioDevice device = QMediaDevices::defaultAudioInput();
            result.sampleRate = device.isNull() ? m_engine.m_lastRate : double(device.preferredFormat().sampleRate());
        }
        return result;
    }

    bool isCapturing() const override { return m_engine.m_recording; }
    float currentLevel() const override { return m_engine.m_level.load(std::memory_order_relaxed); }

private:
    CaptureEngine m_engine;
};

} // namespace

std::vector<AudioInputDevice> QtAudioSystem::inputDevices() const
{
    std::vector<AudioInputDevice> devices;
    const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
    for (const QAudioDevice &device : inputs) {
        if (device.isNull() || device.maximumChannelCount() <= 0)
            continue;
        // The id has the same UTF-8 form that deviceWithId() compares, so it can be passed back to
        // start().
        devices.push_back({QString::fromUtf8(device.id()), device.description()});
    }
    return devices;
}

bool QtAudioSystem::defaultInputAvailable() const
{
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    return !device.isNull() && device.maximumChannelCount() > 0;
}

// Each input brings its own engine, and with it an audio thread that lasts as long as the input
// does.
std::unique_ptr<AudioInput> QtAudioSystem::makeInput() const
{
    return std::make_unique<PulseAudioInput>();
}

} // namespace quillmere
