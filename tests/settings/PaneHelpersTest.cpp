// The panes' pure parts: the waveform's peaks and path, the size, level and device texts,
// the playback files (names, mode, stale ones) and one playback's end.
#include "settings/AudioPane.h"
#include "settings/DiagnosticsPane.h"
#include "settings/DiagnosticsPlayback.h"
#include "settings/PlaybackFile.h"
#include "support/FakePlatform.h"
#include "support/async.h"
#include "ui/WaveformView.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// The expected counts follow from a bucket size of samples / target in whole numbers, but at least
// 1. The target is therefore not an upper bound: the result can hold almost twice as many peaks.
TEST(Waveform, PeaksPerBucket)
{
    struct Case {
        size_t samples;
        int target;
        size_t peaks;
    };
    // 199 / 100 gives buckets of 1 and so 199 peaks, while 200 / 100 gives buckets of 2 and
    // exactly 100. 1001 / 100 gives 100 full buckets of 10 plus one for the leftover sample. No
    // samples, or a target of zero or less, gives no peaks.
    for (const Case &c : {Case{0, 100, 0}, Case{10, 0, 0}, Case{10, -3, 0}, Case{150, 100, 150}, Case{99, 100, 99},
                          Case{100, 100, 100}, Case{199, 100, 199}, Case{200, 100, 100}, Case{1001, 100, 101}}) {
        EXPECT_EQ(AudioWaveformView::downsample(std::vector<float>(c.samples, 0.5f), c.target).size(), c.peaks)
            << c.samples << " samples, target " << c.target;
    }
    // The largest magnitude of each bucket, the last one shorter; -1 and 1 are the same peak.
    const std::vector<float> samples{0.1f, -0.7f, 0.2f, 0.3f, -1.0f, 1.0f, 0.05f};
    // 7 / 3 gives buckets of 2: {0.1, -0.7}, {0.2, 0.3}, {-1.0, 1.0} and the lone {0.05}.
    EXPECT_EQ(AudioWaveformView::downsample(samples, 3), (std::vector<float>{0.7f, 0.3f, 1.0f, 0.05f}));
}

TEST(Waveform, PathRisesFromTheMiddle)
{
    // No samples means no elements at all, not even the starting point.
    EXPECT_TRUE(AudioWaveformView::path({}, 100, 60).isEmpty());

    // Fewer samples than points: one point per sample after the start (the path merges a first
    // point that equals the start); silence stays flat.
    const QPainterPath flat = AudioWaveformView::path(std::vector<float>(4, 0.0f), 100, 60);
    // The start is (0, 30) and the samples sit at x = 0, 25, 50 and 75. The silent first sample
    // equals the start and is merged, which leaves 4 elements rather than 5.
    ASSERT_EQ(flat.elementCount(), 4);
    for (int i = 0; i < flat.elementCount(); ++i)
        EXPECT_EQ(flat.elementAt(i).y, 30.0);
    EXPECT_EQ(flat.elementAt(3).x, 75.0) << "the last point is one bucket short of the edge";

    const QPainterPath loud = AudioWaveformView::path({-1.0f, 0.5f}, 100, 60);
    // Here the first sample is loud, so its point at x = 0 differs from the start and stays: the
    // start plus two samples.
    ASSERT_EQ(loud.elementCount(), 3);
    EXPECT_EQ(QPointF(loud.elementAt(0)), QPointF(0, 30));
    // A full-scale peak rises 90% of the half height, 0.9 * 30 = 27, and y grows downwards, so it
    // is subtracted. The sign of the sample is dropped; 0.5 rises half as far, 13.5.
    EXPECT_NEAR(loud.elementAt(1).y, 30 - 27.0, 1e-9);
    EXPECT_NEAR(loud.elementAt(2).y, 30 - 13.5, 1e-9);
    EXPECT_EQ(loud.elementAt(2).x, 50.0);

    // Under one point of width: only the starting point.
    EXPECT_EQ(AudioWaveformView::path({0.5f, 0.5f}, 0.5, 60).elementCount(), 1);
}

TEST(PaneTexts, SizesUsePowersOfTwo)
{
    struct Case {
        qint64 samples;
        const char *text;
    };
    // Each sample takes 4 bytes. The unit is chosen before rounding: 262143 samples are 1048572
    // bytes, just under a megabyte, so they stay in KB and round up to 1024.0.
    for (const Case &c : {Case{0, "0 B"}, Case{255, "1020 B"}, Case{256, "1.0 KB"}, Case{262143, "1024.0 KB"},
                          Case{262144, "1.00 MB"}, Case{48000, "187.5 KB"}})
        EXPECT_EQ(DiagnosticsView::formatBytes(c.samples * 4), QString::fromLatin1(c.text)) << c.samples;
}

TEST(PaneTexts, LevelIsTruncatedToWholePercent)
{
    struct Case {
        float level;
        const char *text;
    };
    // 0.999 would round to 100%, but full level is shown only when it is reached.
    for (const Case &c : {Case{0.0f, "0%"}, Case{0.5f, "50%"}, Case{0.999f, "99%"}, Case{1.0f, "100%"},
                          Case{0.0049f, "0%"}})
        EXPECT_EQ(AudioSettingsView::levelText(c.level), QString::fromLatin1(c.text)) << c.level;
}

TEST(PaneTexts, CurrentDeviceName)
{
    // Two devices share the id mic_b; the first in the list gives the name. Ids match by exact
    // case, and an empty id means the system default rather than an unknown device.
    const std::vector<AudioDevice> devices{{"mic_a", "Mic A"}, {"mic_b", "Mic B"}, {"mic_b", "Second B"}};
    EXPECT_EQ(AudioSettingsView::deviceName("", devices), "System Default");
    EXPECT_EQ(AudioSettingsView::deviceName("mic_b", devices), "Mic B");
    EXPECT_EQ(AudioSettingsView::deviceName("MIC_A", devices), "Unknown");
    EXPECT_EQ(AudioSettingsView::deviceName("mic_a", {}), "Unknown");
}

TEST(PlaybackFiles, FreshNamesInTheFolder)
{
    QTemporaryDir dir;
    const QString a = newPlaybackFilePath(dir.path()), b = newPlaybackFilePath(dir.path());
    EXPECT_NE(a, b);
    EXPECT_EQ(QFileInfo(a).absolutePath(), dir.path());
    EXPECT_TRUE(isPlaybackFileName(QFileInfo(a).fileName())) << a.toStdString();
    for (const char *name : {"quillmere_6F9619FF-8B86-D011-B42D-00C04FC964FF.wav"})
        EXPECT_TRUE(isPlaybackFileName(QString::fromLatin1(name)));
    // The whole name has to match: lower-case hex digits, a missing UUID, a trailing suffix and a
    // different prefix are each refused.
    for (const char *name : {"quillmere_6f9619ff-8b86-d011-b42d-00c04fc964ff.wav", "quillmere_notes.wav",
                             "quillmere_6F9619FF-8B86-D011-B42D-00C04FC964FF.wav.bak",
                             "other_6F9619FF-8B86-D011-B42D-00C04FC964FF.wav"})
        EXPECT_FALSE(isPlaybackFileName(QString::fromLatin1(name))) << name;
}

TEST(PlaybackFiles, WrittenForTheUserOnlyAndNeverThroughWhatIsThere)
{
    QTemporaryDir dir;
    const QString path = newPlaybackFilePath(dir.path());
    QString error;
    // With a umask of 0 the mode checked below comes from the writing function alone. The umask
    // belongs to the whole process, so it is restored before the first assertion that could leave
    // the test.
    const mode_t oldMask = ::umask(0);  // even with a permissive umask
    const bool written = writePrivateFile(path, "RIFFdata", &error);
    ::umask(oldMask);
    ASSERT_TRUE(written) << error.toStdString();
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("RIFFdata"));

    // An existing file or a planted link is refused, not written through.
    EXPECT_FALSE(writePrivateFile(path, "other", &error));
    EXPECT_TRUE(error.contains(QStringLiteral("File exists"))) << error.toStdString();
    const QString target = dir.filePath(QStringLiteral("target"));
    QFile(target).open(QIODevice::WriteOnly);
    const QString link = newPlaybackFilePath(dir.path());
    ASSERT_TRUE(QFile::link(target, link));
    EXPECT_FALSE(writePrivateFile(link, "voice", &error));
    // The target was created empty, so a size of 0 shows that nothing was written through the
    // link.
    EXPECT_EQ(QFileInfo(target).size(), 0);
}

TEST(PlaybackFiles, StaleFilesOfOursAreRemoved)
{
    QTemporaryDir dir;
    QString error;
    const QString ours1 = newPlaybackFilePath(dir.path()), ours2 = newPlaybackFilePath(dir.path());
    ASSERT_TRUE(writePrivateFile(ours1, "a", &error));
    ASSERT_TRUE(writePrivateFile(ours2, "b", &error));
    const QString lookalike = dir.filePath(QStringLiteral("quillmere_draft.wav"));
    const QString other = dir.filePath(QStringLiteral("recording.wav"));
    // The folder and the link carry names that match the pattern, so only the check of the entry's
    // type can spare them. The lookalike above has the prefix and suffix but no UUID.
    const QString folderLikeOurs = newPlaybackFilePath(dir.path());
    const QString linkLikeOurs = newPlaybackFilePath(dir.path());
    ASSERT_TRUE(writePrivateFile(lookalike, "c", &error));
    ASSERT_TRUE(writePrivateFile(other, "d", &error));
    ASSERT_TRUE(QDir().mkdir(folderLikeOurs));
    ASSERT_TRUE(QFile::link(other, linkLikeOurs));

    EXPECT_EQ(removeStalePlaybackFiles(dir.path()), 2);
    EXPECT_FALSE(QFile::exists(ours1));
    EXPECT_FALSE(QFile::exists(ours2));
    for (const QString &kept : {lookalike, other, folderLikeOurs})
        EXPECT_TRUE(QFileInfo::exists(kept)) << kept.toStdString();
    // exists() follows a link to its target; isSymLink() looks at the link itself, which is what
    // must survive.
    EXPECT_TRUE(QFileInfo(linkLikeOurs).isSymLink());
    EXPECT_EQ(removeStalePlaybackFiles(dir.path() + QStringLiteral("/missing")), 0);
}

// A playback over the fake player: the file goes when the player ends, is stopped, or runs
// past the limit (with the time-out line).
TEST(Playback, FileGoesWithThePlayback)
{
    QTemporaryDir dir;
    QString error;
    enum class End { finished, failed, stopped, timedOut, destroyed };
    for (End end : {End::finished, End::failed, End::stopped, End::timedOut, End::destroyed}) {
        const QString file = newPlaybackFilePath(dir.path());
        ASSERT_TRUE(writePrivateFile(file, "x", &error));
        auto player = std::make_unique<FakeAudioPlayer>();
        // Ownership moves into the run below, so this plain pointer is good only while the run
        // keeps its player.
        FakeAudioPlayer *fake = player.get();
        ASSERT_TRUE(fake->play(file, &error));
        // Only the time-out case gets a short limit; with a minute for the others, the ending
        // under test comes first.
        const auto limit = end == End::timedOut ? std::chrono::milliseconds(50) : std::chrono::milliseconds(60000);
        QPointer<PlaybackRun> run = new PlaybackRun(std::move(player), file, limit);
        EXPECT_TRUE(run->isPlaying());
        EXPECT_TRUE(QFile::exists(file));
        // Capturing starts before the ending is triggered, so that a line printed at once is not
        // missed.
        testing::internal::CaptureStdout();
        switch (end) {
        case End::finished: fake->finish(true); break;
        case End::failed: fake->finish(false); break;
        case End::stopped: run->stop(); break;
        case End::timedOut: break;
        case End::destroyed: delete run.data(); break;
        }
        EXPECT_TRUE(waitUntil([&] { return !QFile::exists(file); })) << int(end);
        // The run has no parent and must delete itself. Deferred deletions are sent explicitly
        // because ordinary event processing may leave them queued; the QPointer turns null once
        // the run is gone.
        EXPECT_TRUE(waitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return run.isNull();
        })) << int(end);
        const std::string out = testing::internal::GetCapturedStdout();
        if (end == End::timedOut)
            EXPECT_EQ(out, "[Diagnostics] Playback timed out after 0.05s\n");
        else
            EXPECT_EQ(out, "") << int(end);
    }
    EXPECT_EQ(PlaybackRun::secondsText(std::chrono::seconds(300)), "300.0");
    EXPECT_EQ(PlaybackRun::secondsText(std::chrono::milliseconds(1500)), "1.5");
}

TEST(Playback, PlayerThatEndedBeforeHandOverLetsTheFileGoAtOnce)
{
    QTemporaryDir dir;
    QString error;
    const QString file = newPlaybackFilePath(dir.path());
    ASSERT_TRUE(writePrivateFile(file, "x", &error));
    auto player = std::make_unique<FakeAudioPlayer>();  // never playing
    testing::internal::CaptureStdout();
    // Nothing here keeps the run or signals an end, so the run itself must notice that its player
    // is not playing. The long limit and the empty output rule out a time-out as the cause of the
    // removal.
    new PlaybackRun(std::move(player), file, std::chrono::seconds(300));
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(file); }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
