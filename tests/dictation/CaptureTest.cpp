// Audio capture against the real sound server, with a virtual microphone fed through a FIFO.
#include "MicFeeder.h"
#include "support/PrivateSoundServer.h"
#include "support/async.h"

#include "configuration/SettingsFeature.h"
#include "dictation/AudioCapture.h"
#include "platform/UserDefaults.h"
#include "platform/x11/PulseAudioSystem.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstring>
#include <map>
#include <optional>

#include <QTest>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be a macro expanded in the
// test body. Inside a helper function it would leave only the helper, and the test would carry on.
#define REQUIRE_MIC()                                                                     \
    if (!micFifo())                                                                       \
    GTEST_SKIP() << "QUILLMERE_TEST_MIC_FIFO is not set (run through scripts/test)"

// Starts the capture and waits until its input is open: what is fed from then on is kept.
bool opens(AudioCapture &capture)
{
    // startRecording() can return before the input is open, so the result comes from polling
    // isOpen(). Callers assert on it before they feed anything.
    capture.startRecording();
    return waitUntil([&] { return capture.isOpen(); });
}

// Waits until the capture has received that many samples, those of the block still being
// filled included (the stop hands them over).
bool receives(const AudioCapture &capture, size_t count)
{
    // A count of 0 is met at once, which the tests that feed nothing rely on. Surplus samples pass
    // here too, so callers compare the exact size after the stop.
    return waitUntil([&] { return capture.receivedSamples() >= count; });
}

TEST(CaptureLevelTest, LevelIsFiveTimesTheRootMeanSquareCappedAtOne)
{
    // The root mean square of a constant signal is its absolute value, so the expected levels
    // follow directly: 0.1 x 5 = 0.5, 0.2 x 5 just reaches the cap, and 0.9 x 5 = 4.5 is cut to 1.
    // The negative input shows that the sign drops out.
    const std::vector<float> silence(4096, 0.0f), quiet(4096, 0.1f), loud(4096, 0.2f), louder(4096, -0.9f);
    EXPECT_EQ(AudioCapture::levelOf(silence.data(), silence.size()), 0.0f);
    EXPECT_NEAR(AudioCapture::levelOf(quiet.data(), quiet.size()), 0.5f, 1e-6);
    EXPECT_EQ(AudioCapture::levelOf(loud.data(), loud.size()), 1.0f);
    EXPECT_EQ(AudioCapture::levelOf(louder.data(), louder.size()), 1.0f);
    // With no samples there is no mean to take; the result must be 0, not the NaN of a division by
    // zero.
    EXPECT_EQ(AudioCapture::levelOf(nullptr, 0), 0.0f);
}

TEST(CaptureFormatTest, OnlyChannelZeroIsKeptWhateverTheChannelsAndAlignment)
{
    struct Case {
        int channels;
        std::vector<float> interleaved;
        std::vector<float> kept;
    };
    // With three channels, the frames (0.5, 1, 2) and (-1, 3, 4) leave 0.5 and -1. The other
    // channels hold different values, so a wrong stride or a mix of channels would show.
    const Case cases[] = {
        {1, {0.25f, -1.0f, 0.5f}, {0.25f, -1.0f, 0.5f}},
        {2, {0.25f, -1.0f, -0.5f, 1.0f, 0.125f, 0.0f}, {0.25f, -0.5f, 0.125f}},
        {3, {0.5f, 1, 2, -1.0f, 3, 4}, {0.5f, -1.0f}},
    };
    for (const Case &c : cases) {
        // One byte in, so that the floats sit off their alignment as a sound server's may.
        std::vector<char> bytes(1 + c.interleaved.size() * sizeof(float));
        // Copied bytewise because writing floats through a misaligned pointer is undefined
        // behaviour.
        std::memcpy(bytes.data() + 1, c.interleaved.data(), c.interleaved.size() * sizeof(float));
        // The value already in the output must survive: the function appends and may not clear or
        // overwrite.
        std::vector<float> out{9.0f};
        // The count passed is in frames, not floats: six interleaved floats in two channels are
        // three frames.
        PulseAudioSystem::appendChannelZero(bytes.data() + 1, c.interleaved.size() / size_t(c.channels), c.channels,
                                            out);
        std::vector<float> expected{9.0f};
        expected.insert(expected.end(), c.kept.begin(), c.kept.end());
        EXPECT_EQ(out, expected) << c.channels << " channels";
    }
}

TEST(CaptureTest, StopWithoutStartIsEmptyAtTheInputsRate)
{
    REQUIRE_MIC();
    PulseAudioSystem sound;
    AudioCapture capture(sound, nullptr);
    const CapturedAudio audio = capture.stopRecording();
    EXPECT_TRUE(audio.samples.empty());
    // The rate is filled in even when nothing was recorded, so an empty result still carries a
    // usable sample rate.
    EXPECT_EQ(audio.sampleRate, 16000.0);
    EXPECT_EQ(capture.currentLevel(), 0.0f);
}

TEST(CaptureTest, SamplesComeBackAndTheLevelFollowsTheInput)
{
    REQUIRE_MIC();
    PulseAudioSystem sound;
    AudioCapture capture(sound, nullptr);
    // One second of tone at amplitude 0.5, then 0.6 s of silence: 16000 + 9600 samples at 16 kHz.
    // The silence has to be long enough to fill a whole level block, otherwise the level would
    // never fall back to 0.
    const std::vector<qint16> fed = toneThenSilence(1.0, 0.5, 0.6);
    ASSERT_TRUE(opens(capture));
    ASSERT_TRUE(capture.isRecording());

    MicFeeder feeder(fed);
    float loudest = 0;
    // While the tone plays the level reaches its top (rms 0.35 x 5 > 1).
    EXPECT_TRUE(waitUntil([&] {
        // The maximum is kept across polls. Comparing with exactly 1 works because the level is
        // capped there.
        loudest = std::max(loudest, capture.currentLevel());
        return loudest == 1.0f;
    }));
    feeder.wait();
    ASSERT_FALSE(feeder.failed());
    // The last full block is silence.
    EXPECT_TRUE(waitUntil([&] { return capture.currentLevel() == 0.0f; }));
    // Stopping before everything has arrived would cut the end off and fail the size check below.
    ASSERT_TRUE(receives(capture, fed.size()));

    const CapturedAudio audio = capture.stopRecording();
    EXPECT_FALSE(capture.isRecording());
    EXPECT_EQ(capture.currentLevel(), 0.0f);
    EXPECT_EQ(audio.sampleRate, 16000.0);
    // This has to be an ASSERT, since the loop below indexes the captured samples by the fed
    // length.
    ASSERT_EQ(audio.samples.size(), fed.size());
    // Mismatches are counted so that a shifted recording gives one failure instead of thousands.
    size_t mismatches = 0;
    for (size_t i = 0; i < fed.size(); ++i)
        mismatches += std::abs(audio.samples[i] - float(fed[i]) / 32768.0f) > 1e-6f;
    EXPECT_EQ(mismatches, 0u);
}

TEST(CaptureTest, SecondStartKeepsTheBufferAndTheNextRecordingStartsEmpty)
{
    REQUIRE_MIC();
    PulseAudioSystem sound;
    AudioCapture capture(sound, nullptr);
    ASSERT_TRUE(opens(capture));
    {
        MicFeeder feeder(toneThenSilence(0.3, 0.3, 0));
    }
    // The capture is still recording here. This second start must leave the running recording and
    // its 4800 samples alone.
    ASSERT_TRUE(opens(capture));
    {
        MicFeeder feeder(toneThenSilence(0.3, 0.3, 0));
    }
    // Two feeds of 0.3 s at 16 kHz make 2 x 4800 = 9600 samples; a buffer cleared by the second
    // start would never get there.
    ASSERT_TRUE(receives(capture, 9600));
    EXPECT_EQ(capture.stopRecording().samples.size(), 9600u);

    ASSERT_TRUE(opens(capture));
    {
        MicFeeder feeder(toneThenSilence(0.2, 0.3, 0));
    }
    ASSERT_TRUE(receives(capture, 3200));
    // 0.2 s is 3200 samples. Anything left from the first recording would raise the count, up to
    // 12800.
    EXPECT_EQ(capture.stopRecording().samples.size(), 3200u);
}

TEST(CaptureTest, InputDevicesListTheVirtualMicrophone)
{
    REQUIRE_MIC();
    bool found = false;
    for (const AudioInputDevice &device : PulseAudioSystem().inputDevices()) {
        // An empty id stands for the default input in the device setting, so a listed device must
        // not have one.
        EXPECT_FALSE(device.id.isEmpty());
        found = found || device.id == "fifo_mic";
    }
    EXPECT_TRUE(found);
}

// A second virtual microphone of the sound server, for the length of a test.
class SecondSource {
public:
    explicit SecondSource(const QString &name) : m_fifo(m_dir.filePath("second.fifo"))
    {
        QProcess pactl;
        // On success pactl prints the index of the loaded module, which is what the destructor
        // needs to unload it. No output means the load failed, and loaded() reports that.
        pactl.start("pactl", {"load-module", "module-pipe-source", "source_name=" + name, "file=" + m_fifo,
                              "format=s16le", "rate=16000", "channels=1"});
        pactl.waitForFinished(10000);
        m_module = QString::fromUtf8(pactl.readAllStandardOutput()).trimmed();
    }
    // The destructor body runs before the members are destroyed, so the module is unloaded while
    // the directory holding its FIFO still exists.
    ~SecondSource()
    {
        if (!m_module.isEmpty())
            QProcess::execute("pactl", {"unload-module", m_module});
    }
    bool loaded() const { return !m_module.isEmpty(); }
    std::string fifo() const { return m_fifo.toStdString(); }

private:
    // Must stay declared before m_fifo, whose initializer asks this directory for its path.
    QTemporaryDir m_dir;
    QString m_fifo;
    QString m_module;
};

bool listed(const AudioSystem &sound, const QString &id)
{
    for (const AudioInputDevice &device : sound.inputDevices())
        if (device.id == id)
            return true;
    return false;
}

TEST(CaptureTest, RecordsFromTheStoredDeviceWhenTheSoundServerListsItElseFromTheDefault)
{
    REQUIRE_MIC();
    SecondSource second("second_mic");
    ASSERT_TRUE(second.loaded());
    PulseAudioSystem sound;
    // Polled, as the new source need not be in the list at the moment pactl returns.
    ASSERT_TRUE(waitUntil([&] { return listed(sound, "second_mic"); }, std::chrono::seconds(10)));
    QTemporaryDir dir;
    SettingsFeature settings(UserDefaults::atFile(dir.filePath("defaults.ini")));
    AudioCapture capture(sound, &settings);

    // Both an id the server does not list and an empty setting give "", the default input. Only a
    // listed id is passed on.
    settings.setSelectedDeviceID("gone_mic");
    EXPECT_EQ(capture.deviceForRecording(), "");
    settings.setSelectedDeviceID("");
    EXPECT_EQ(capture.deviceForRecording(), "");
    settings.setSelectedDeviceID("second_mic");
    EXPECT_EQ(capture.deviceForRecording(), "second_mic");

    const std::vector<qint16> fed = toneThenSilence(0.3, 0.5, 0);
    ASSERT_TRUE(opens(capture));
    {
        MicFeeder feeder(fed, 100, second.fifo());
        feeder.wait();
        ASSERT_FALSE(feeder.failed());
    }
    ASSERT_TRUE(receives(capture, fed.size()));
    const CapturedAudio audio = capture.stopRecording();
    // Nothing was fed to the default microphone: every sample came from the second one.
    ASSERT_EQ(audio.samples.size(), fed.size());
    EXPECT_NEAR(audio.samples[100], float(fed[100]) / 32768.0f, 1e-6f);
}

// Differing lengths start the count at the larger size, so a correct but shortened recording still
// fails: 3 of 4 samples gives 4, not 0. Two empty inputs give 0.
size_t mismatches(const std::vector<float> &captured, const std::vector<qint16> &fed)
{
    size_t wrong = captured.size() == fed.size() ? 0 : std::max(captured.size(), fed.size());
    for (size_t i = 0; i < std::min(captured.size(), fed.size()); ++i)
        wrong += std::abs(captured[i] - float(fed[i]) / 32768.0f) > 1e-6f;
    return wrong;
}

// A start with the server down, and after it is back, on a server of the test's own.
TEST(CaptureServerGoneTest, AStartWhileTheServerIsDownFailsAndTheFirstStartAfterItIsBackRecords)
{
    REQUIRE_MIC();
    PrivateSoundServer server;
    ASSERT_TRUE(server.running()) << server.log().toStdString();
    PulseAudioSystem sound;
    AudioCapture capture(sound, nullptr);
    const std::vector<qint16> fed = toneThenSilence(0.2, 0.4, 0.1);
    ASSERT_TRUE(opens(capture));
    MicFeeder(fed, 100, server.fifo()).wait();
    ASSERT_TRUE(receives(capture, fed.size()));
    // A good recording first, so that the failures below come from the lost server and not from
    // the setup.
    EXPECT_EQ(mismatches(capture.stopRecording().samples, fed), 0u);

    server.stop(SIGKILL);
    EXPECT_FALSE(sound.defaultInputAvailable());
    EXPECT_TRUE(sound.inputDevices().empty());
    // The start returns at once; the capture then ends with the reason.
    capture.startRecording();
    ASSERT_TRUE(waitUntil([&] { return !capture.endedEarly().isEmpty(); }));
    // The reason can be read while the capture is still waiting for its stop, and the stop then
    // hands over the same text as the interruption.
    EXPECT_EQ(capture.endedEarly(), "The sound server is not available");
    EXPECT_EQ(capture.stopRecording().interruption, "The sound server is not available");
    EXPECT_FALSE(capture.isRecording());

    ASSERT_TRUE(server.start()) << server.log().toStdString();
    EXPECT_TRUE(sound.defaultInputAvailable());
    // The same sound system and capture objects are used as before the kill: they must reconnect
    // by themselves.
    ASSERT_TRUE(opens(capture));
    MicFeeder(fed, 100, server.fifo()).wait();
    ASSERT_TRUE(receives(capture, fed.size()));
    const CapturedAudio audio = capture.stopRecording();
    // The reason for the failed start must not carry over into the next recording.
    EXPECT_EQ(audio.interruption, "");
    EXPECT_EQ(mismatches(audio.samples, fed), 0u);
}

// The server stopped (a clean shutdown, as on a restart) or killed during a capture.
TEST(CaptureServerGoneTest, AServerThatGoesAwayEndsTheCaptureAndWhatArrivedIsKept)
{
    REQUIRE_MIC();
    for (const int signal : {SIGTERM, SIGKILL}) {
        for (const bool fedFirst : {true, false}) {
            SCOPED_TRACE(std::string(signal == SIGTERM ? "stopped" : "killed") + (fedFirst ? " after speech" : " at once"));
            PrivateSoundServer server;
            ASSERT_TRUE(server.running()) << server.log().toStdString();
            PulseAudioSystem sound;
            AudioCapture capture(sound, nullptr);
            ASSERT_TRUE(opens(capture));
            // Two whole blocks of tone and a part-block.
            const std::vector<qint16> fed = fedFirst ? toneThenSilence(0.6, 0.5, 0.0) : std::vector<qint16>{};
            MicFeeder(fed, 100, server.fifo()).wait();
            // The samples must have reached the capture before the server goes; what is still
            // inside the server is lost with it.
            ASSERT_TRUE(receives(capture, fed.size()));

            server.stop(signal);
            // The capture stays open until its stop, with no level.
            EXPECT_TRUE(waitUntil([&] { return capture.currentLevel() == 0.0f; }));
            EXPECT_TRUE(capture.isRecording());
            const CapturedAudio audio = capture.stopRecording();
            EXPECT_FALSE(capture.isRecording());
            // This text differs from that of a start with no server: here the input had been open
            // and was lost.
            EXPECT_EQ(audio.interruption, "The sound server went away");
            EXPECT_EQ(audio.sampleRate, 16000.0);
            // For 0.6 s of tone, all 9600 samples must be there, including the unfinished block
            // that no level was computed for.
            EXPECT_EQ(mismatches(audio.samples, fed), 0u) << audio.samples.size() << " of " << fed.size();

            // The same capture records again once the server is back.
            ASSERT_TRUE(server.start()) << server.log().toStdString();
            ASSERT_TRUE(opens(capture));
            const std::vector<qint16> again = toneThenSilence(0.2, 0.3, 0.0);
            MicFeeder(again, 100, server.fifo()).wait();
            ASSERT_TRUE(receives(capture, again.size()));
            EXPECT_EQ(mismatches(capture.stopRecording().samples, again), 0u);
        }
    }
}

// The source this process's one capture stream records, as the server says.
QString recordedSource(const PrivateSoundServer &server)
{
    // The server may list streams of other processes; the process id picks out this one's.
    const QString mine = QStringLiteral("application.process.id = \"%1\"").arg(QCoreApplication::applicationPid());
    // Stays empty when no stream of this process is found; no row then matches and the function
    // returns an empty string.
    QString index;
    for (const QString &block : server.pactl({QStringLiteral("list"), QStringLiteral("source-outputs")})
                                    .split(QStringLiteral("Source Output #"))) {
        const QRegularExpressionMatch source = QRegularExpression(QStringLiteral("\\n\\s*Source: (\\d+)")).match(block);
        if (block.contains(mine) && source.hasMatch())
            index = source.captured(1);
    }
    for (const QString &line : server.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")})
                                   .split(QLatin1Char('\n'))) {
        // The short list has one tab-separated row per source, index first and name second. The
        // size check skips the empty piece after the last newline.
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() > 1 && fields[0] == index)
            return fields[1];
    }
    return {};
}

// Two virtual microphones; the default switched between captures of one AudioCapture, the
// first time before it was made. Each capture records the default of its start.
TEST(CaptureDefaultSourceTest, EachStartRecordsTheDefaultSourceOfThatMoment)
{
    REQUIRE_MIC();
    PrivateSoundServer server;
    ASSERT_TRUE(server.running()) << server.log().toStdString();
    const std::string second = server.addSource(QStringLiteral("second_mic"));
    ASSERT_FALSE(second.empty()) << server.log().toStdString();
    const std::map<QString, std::string> fifos{{QStringLiteral("fifo_mic"), server.fifo()},
                                               {QStringLiteral("second_mic"), second}};
    PulseAudioSystem sound;
    // Optional so that it can be constructed inside the loop, after the first switch of the
    // default.
    std::optional<AudioCapture> capture;
    // The default changes before each later pass, so a capture holding on to its earlier source
    // fails on the second pass, and one that switches only once fails on the third.
    for (const QString &source : {QStringLiteral("second_mic"), QStringLiteral("fifo_mic"), QStringLiteral("second_mic")}) {
        SCOPED_TRACE(source.toStdString());
        bool ok = false;
        server.pactl({QStringLiteral("set-default-source"), source}, &ok);
        ASSERT_TRUE(ok);
        if (!capture)
            capture.emplace(sound, nullptr);
        ASSERT_TRUE(opens(*capture));
        // Asked while the capture is open, since the server lists a stream only as long as it
        // exists.
        EXPECT_EQ(recordedSource(server), source);
        // The amplitude differs between the two microphones, so samples left over from the
        // previous pass would not match.
        const std::vector<qint16> fed = toneThenSilence(0.3, source == "fifo_mic" ? 0.2 : 0.6, 0.0);
        MicFeeder(fed, 100, fifos.at(source)).wait();
        ASSERT_TRUE(receives(*capture, fed.size()));
        EXPECT_EQ(mismatches(capture->stopRecording().samples, fed), 0u);
    }
}

} // namespace
