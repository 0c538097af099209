// Audio capture against the real sound server, with a virtual microphone fed through a FIFO.
#include "MicFeeder.h"
#include "support/async.h"

#include "configuration/SettingsFeature.h"
#include "dictation/AudioCapture.h"
#include "platform/UserDefaults.h"
#include "platform/x11/QtAudioSystem.h"

#include <QProcess>
#include <QTemporaryDir>

#include <QTest>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

#define REQUIRE_MIC()                                                                     \
    if (!micFifo())                                                                       \
    GTEST_SKIP() << "QUILLMERE_TEST_MIC_FIFO is not set (run through scripts/test)"

TEST(CaptureLevelTest, LevelIsFiveTimesTheRootMeanSquareCappedAtOne)
{
    const std::vector<float> silence(4096, 0.0f), quiet(4096, 0.1f), loud(4096, 0.2f), louder(4096, -0.9f);
    EXPECT_EQ(AudioCapture::levelOf(silence.data(), silence.size()), 0.0f);
    EXPECT_NEAR(AudioCapture::levelOf(quiet.data(), quiet.size()), 0.5f, 1e-6);
    EXPECT_EQ(AudioCapture::levelOf(loud.data(), loud.size()), 1.0f);
    EXPECT_EQ(AudioCapture::levelOf(louder.data(), louder.size()), 1.0f);
    EXPECT_EQ(AudioCapture::levelOf(nullptr, 0), 0.0f);
}

TEST(CaptureFormatTest, OnlyChannelZeroIsKeptInEveryFormat)
{
    QAudioFormat stereoFloat;
    stereoFloat.setSampleRate(48000);
    stereoFloat.setChannelCount(2);
    stereoFloat.setSampleFormat(QAudioFormat::Float);
    const float floats[] = {0.25f, -1.0f, -0.5f, 1.0f, 0.125f, 0.0f};
    std::vector<float> out{9.0f};
    QtAudioSystem::appendChannelZero(reinterpret_cast<const char *>(floats), 3, stereoFloat, out);
    EXPECT_EQ(out, (std::vector<float>{9.0f, 0.25f, -0.5f, 0.125f}));

    QAudioFormat threeInt16 = stereoFloat;
    threeInt16.setChannelCount(3);
    threeInt16.setSampleFormat(QAudioFormat::Int16);
    const qint16 ints[] = {16384, 1, 2, -32768, 3, 4};
    out.clear();
    QtAudioSystem::appendChannelZero(reinterpret_cast<const char *>(ints), 2, threeInt16, out);
    EXPECT_EQ(out, (std::vector<float>{0.5f, -1.0f}));
}

TEST(CaptureTest, StopWithoutStartIsEmptyAtTheInputsRate)
{
    REQUIRE_MIC();
    QtAudioSystem sound;
    AudioCapture capture(sound, nullptr);
    const CapturedAudio audio = capture.stopRecording();
    EXPECT_TRUE(audio.samples.empty());
    EXPECT_EQ(audio.sampleRate, 16000.0);
    EXPECT_EQ(capture.currentLevel(), 0.0f);
}

TEST(CaptureTest, SamplesComeBackAndTheLevelFollowsTheInput)
{
    REQUIRE_MIC();
    QtAudioSystem sound;
    AudioCapture capture(sound, nullptr);
    const std::vector<qint16> fed = toneThenSilence(1.0, 0.5, 0.6);
    capture.startRecording();
    ASSERT_TRUE(capture.isRecording());

    MicFeeder feeder(fed);
    float loudest = 0;
    // While the tone plays the level reaches its top (rms 0.35 x 5 > 1).
    EXPECT_TRUE(waitUntil([&] {
        loudest = std::max(loudest, capture.currentLevel());
        return loudest == 1.0f;
    }));
    feeder.wait();
    ASSERT_FALSE(feeder.failed());
    // The last full block is silence.
    EXPECT_TRUE(waitUntil([&] { return capture.currentLevel() == 0.0f; }));
    // The last part-block reaches the capture only at the stop, which reads what the sound
    // server has delivered by then: no event marks its arrival.
    QTest::qWait(200);

    const CapturedAudio audio = capture.stopRecording();
    EXPECT_FALSE(capture.isRecording());
    EXPECT_EQ(capture.currentLevel(), 0.0f);
    EXPECT_EQ(audio.sampleRate, 16000.0);
    ASSERT_EQ(audio.samples.size(), fed.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < fed.size(); ++i)
        mismatches += std::abs(audio.samples[i] - float(fed[i]) / 32768.0f) > 1e-6f;
    EXPECT_EQ(mismatches, 0u);
}

TEST(CaptureTest, SecondStartKeepsTheBufferAndTheNextRecordingStartsEmpty)
{
    REQUIRE_MIC();
    QtAudioSystem sound;
    AudioCapture capture(sound, nullptr);
    capture.startRecording();
    {
        MicFeeder feeder(toneThenSilence(0.3, 0.3, 0));
    }
    capture.startRecording();
    {
        MicFeeder feeder(toneThenSilence(0.3, 0.3, 0));
    }
    // The last part-block reaches the capture only at the stop, which reads what the sound
    // server has delivered by then: no event marks its arrival.
    QTest::qWait(200);
    EXPECT_EQ(capture.stopRecording().samples.size(), 9600u);

    capture.startRecording();
    {
        MicFeeder feeder(toneThenSilence(0.2, 0.3, 0));
    }
    // The last part-block reaches the capture only at the stop, which reads what the sound
    // server has delivered by then: no event marks its arrival.
    QTest::qWait(200);
    EXPECT_EQ(capture.stopRecording().samples.size(), 3200u);
}

TEST(CaptureTest, InputDevicesListTheVirtualMicrophone)
{
    REQUIRE_MIC();
    bool found = false;
    for (const AudioInputDevice &device : QtAudioSystem().inputDevices()) {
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
        pactl.start("pactl", {"load-module", "module-pipe-source", "source_name=" + name, "file=" + m_fifo,
                              "format=s16le", "rate=16000", "channels=1"});
        pactl.waitForFinished(10000);
        m_module = QString::fromUtf8(pactl.readAllStandardOutput()).trimmed();
    }
    ~SecondSource()
    {
        if (!m_module.isEmpty())
            QProcess::execute("pactl", {"unload-module", m_module});
    }
    bool loaded() const { return !m_module.isEmpty(); }
    std::string fifo() const { return m_fifo.toStdString(); }

private:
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
    QtAudioSystem sound;
    ASSERT_TRUE(waitUntil([&] { return listed(sound, "second_mic"); }, std::chrono::seconds(10)));
    QTemporaryDir dir;
    SettingsFeature settings(UserDefaults::atFile(dir.filePath("defaults.ini")));
    AudioCapture capture(sound, &settings);

    settings.setSelectedDeviceID("gone_mic");
    EXPECT_EQ(capture.deviceForRecording(), "");
    settings.setSelectedDeviceID("");
    EXPECT_EQ(capture.deviceForRecording(), "");
    settings.setSelectedDeviceID("second_mic");
    EXPECT_EQ(capture.deviceForRecording(), "second_mic");

    const std::vector<qint16> fed = toneThenSilence(0.3, 0.5, 0);
    capture.startRecording();
    {
        MicFeeder feeder(fed, 100, second.fifo());
        feeder.wait();
        ASSERT_FALSE(feeder.failed());
    }
    // The last part-block reaches the capture only at the stop, which reads what the sound
    // server has delivered by then: no event marks its arrival.
    QTest::qWait(200);
    const CapturedAudio audio = capture.stopRecording();
    // Nothing was fed to the default microphone: every sample came from the second one.
    ASSERT_EQ(audio.samples.size(), fed.size());
    EXPECT_NEAR(audio.samples[100], float(fed[100]) / 32768.0f, 1e-6f);
}

} // namespace
