/*
 * Runs the model downloaders and the hub client against a local HTTP server and checks the
 * returned folder, the kind and text of an error, and what is left on disk. A typical test
 * registers a repository with the fake hub, runs a download into a temporary base folder through
 * runTask or runCatching, and then compares the folder tree. The fixture points HF_ENDPOINT at the
 * hub, so clients built without an address reach it. The tests towards the end need no server:
 * they look at files placed by hand or call the listing decoder, the name check and the file
 * choice directly.
 */
#include "FakeHub.h"
#include "ModelTestSupport.h"

#include "models/HubClient.h"
#include "models/LLMModel.h"
#include "models/LocalWhisperModel.h"
#include "models/ModelFileError.h"
#include "platform/NetworkAccess.h"

#include <QDirIterator>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <mutex>
#include <thread>

using namespace quillmere;
using namespace quillmere::test;

namespace {

QByteArray readAll(const QString &path)
{
    // A file that cannot be opened reads as empty, so a missing file and an empty one look alike
    // here. The callers compare with non-empty content, which tells the two apart from a real
    // copy.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every path below the folder, hidden ones included, relative to it.
QStringList tree(const QString &folder)
{
    QStringList out;
    // The Hidden flag matters: the staging folder's name starts with a dot, and without the flag a
    // leftover one would go unnoticed. A folder that does not exist gives an empty list, the same
    // as an empty folder.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(folder).relativeFilePath(it.next()));
    // The iterator promises no order, so the paths are sorted to make them comparable with a fixed
    // list.
    out.sort();
    return out;
}

// Collects the progress reports of one download. The callback holds a pointer to this object, so
// it has to outlive the download. The lock covers the appends; the tests read items without it,
// once the task has ended.
struct Reports {
    std::mutex mutex;
    std::vector<std::tuple<quint64, quint64, double>> items;
    DownloadProgressCallback callback()
    {
        return [this](quint64 done, quint64 total, double fraction) {
            std::lock_guard lock(mutex);
            items.emplace_back(done, total, fraction);
        };
    }
};

// A disk that fills up: while alive, no file of the process grows past the given size
// (writes past it fail with "File too large"; root is bound by the limit too).
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops, because SIGXFSZ ends the process by default;
    // ignored, the write fails with an error the downloader can report. Only the soft limit is
    // lowered, so that an ordinary user's process may raise it again afterwards.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the constructor in reverse: the old limit returns while the signal is still ignored,
    // so no write in between can end the process.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }

private:
    rlimit m_previous{};
    void (*m_previousHandler)(int) = SIG_DFL;
};

// The order of the members counts. The hub must be listening before endpoint asks for its address,
// and on the way out the environment variable is restored before the hub shuts down.
class HubDownloadTest : public ::testing::Test {
protected:
    FakeHub hub;
    EndpointOverride endpoint{hub.endpoint()};
    TempBase tmp;
    // 700000 bytes in a pattern that depends on the seed, so a file of the same length with
    // another seed has different content.
    const std::string tiny = bytesOfSize(700000, 'a');
};

TEST_F(HubDownloadTest, SpeechVariantFollowsTheRedirectAndArrivesWhole)
{
    // Neither file names a way of serving, so both take the default, a redirect to the content
    // path. The second file is there to show that only the asked variant is fetched: it must not
    // appear in the tree below.
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", tiny}, {"ggml-base.bin", bytesOfSize(10, 'b')}});
    WhisperModelDownloader downloader;
    const WhisperModelSpec spec = whisperSpec("whisper-tiny", "tiny");
    Reports reports;
    const QString folder = runTask(downloader.download(spec, tmp.base, reports.callback()));

    // The folder's name comes from the model variant, not from the file: ggml-tiny.bin ends up
    // inside openai_whisper-tiny. localPath has to name the same place, since later lookups go
    // through it.
    EXPECT_EQ(folder, tmp.base + "/models/ggerganov/whisper.cpp/openai_whisper-tiny");
    EXPECT_EQ(folder, downloader.localPath(spec, tmp.base));
    EXPECT_EQ(readAll(folder + "/ggml-tiny.bin"), QByteArray::fromStdString(tiny));
    EXPECT_EQ(tree(tmp.base + "/models/ggerganov/whisper.cpp"),
              (QStringList{"openai_whisper-tiny", "openai_whisper-tiny/ggml-tiny.bin"}));
    ASSERT_FALSE(reports.items.empty());
    quint64 last = 0;
    // The total is the listed size from the first report on, and the done count may repeat but not
    // go back. The last report must be exactly 700000 of 700000 with a fraction of 1.0.
    for (const auto &[done, total, fraction] : reports.items) {
        EXPECT_EQ(total, tiny.size());
        EXPECT_GE(done, last);
        last = done;
    }
    EXPECT_EQ(std::get<0>(reports.items.back()), tiny.size());
    EXPECT_DOUBLE_EQ(std::get<2>(reports.items.back()), 1.0);
    EXPECT_TRUE(downloader.isDownloaded(spec, tmp.base));
}

// One way for a single-file download to fail: how the hub lists and serves the file, and a piece
// of text the error message must contain besides the file's name.
struct FailureCase {
    const char *name;
    FakeHub::File file;
    const char *expectedInMessage;
};

class HubDownloadFailure : public HubDownloadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HubDownloadFailure, LeavesNoModelFolderAndNamesFileAndStatus)
{
    const FailureCase &c = GetParam();
    hub.addRepo("ggerganov/whisper.cpp", {c.file});
    WhisperModelDownloader downloader;
    const WhisperModelSpec spec = whisperSpec("whisper-tiny", "tiny");
    const auto error = runCatching(downloader.download(spec, tmp.base, {}));
    ASSERT_TRUE(error);
    std::optional<HubError> hubError;
    // errorAs fills hubError only when the error has that type, so a failure of another kind, such
    // as a file error, stops the test here and prints its message.
    ASSERT_TRUE(errorAs(error, hubError)) << messageOf(error).toStdString();
    EXPECT_TRUE(messageOf(error).contains("ggml-tiny.bin")) << messageOf(error).toStdString();
    EXPECT_TRUE(messageOf(error).contains(c.expectedInMessage)) << messageOf(error).toStdString();
    EXPECT_FALSE(downloader.isDownloaded(spec, tmp.base));
    EXPECT_EQ(tree(tmp.base + "/models/ggerganov/whisper.cpp"), QStringList{}); // staging removed too
}

// In cut_off_body the hub announces 300000 bytes and sends 150000. In shorter_than_listed the HTTP
// answer is consistent in itself, 3 bytes announced and 3 sent, so only the comparison with the
// listed 4000 can find it. The case names become part of the test names, which allow just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HubDownloadFailure,
    ::testing::Values(FailureCase{"not_found", {"ggml-tiny.bin", bytesOfSize(100), FakeHub::Serve::notFound}, "HTTP 404"},
                      FailureCase{"cut_off_body", {"ggml-tiny.bin", bytesOfSize(300000), FakeHub::Serve::cutOff}, "incomplete"},
                      FailureCase{"shorter_than_listed", {"ggml-tiny.bin", "abc", FakeHub::Serve::direct, 4000}, "3 of 4000 bytes"}),
    [](const auto &info) { return std::string(info.param.name); });

// A refusal says what the hub said of it: its own reason, on one line and at most 300
// characters; an error page is not quoted.
TEST_F(HubDownloadTest, ARefusalQuotesTheHubsOwnReason)
{
    const QString denied = QStringLiteral("The server denied access (HTTP 403)");
    const QString end = QStringLiteral(": could not download ggml-tiny.bin");
    // The line break and the tab must each come out as one space. The line break also keeps the
    // hub from sending the reason as a header, so in this case the text can only be taken from the
    // JSON body.
    const std::string longReason = "Access is restricted.\nSee\tthe terms " + std::string(2000, 'x');
    // These are 36 characters, so the expected text continues with 264 of the x's to reach 300 and
    // then an ellipsis, which is not counted in the 300.
    const QString longShown = QStringLiteral("Access is restricted. See the terms ");
    struct Case {
        const char *name;
        FakeHub::File file;
        QString expected;
    };
    // The first reason is under 300 characters and must appear unshortened. The last starts with
    // '<', which makes the hub send it as HTML, and the message then has to be the same as for an
    // answer without a body.
    const Case cases[] = {
        {"gated", {"ggml-tiny.bin", FakeHub::kForbiddenReason, FakeHub::Serve::forbiddenWithReason},
         denied + QStringLiteral(": ") + QString::fromLatin1(FakeHub::kForbiddenReason) + end},
        {"without a body", {"ggml-tiny.bin", bytesOfSize(100), FakeHub::Serve::forbidden}, denied + end},
        {"long, over lines", {"ggml-tiny.bin", longReason, FakeHub::Serve::forbiddenWithReason},
         denied + QStringLiteral(": ") + longShown + QString(300 - longShown.size(), QLatin1Char('x')) + QChar(0x2026)
             + end},
        {"an error page", {"ggml-tiny.bin", "<html><body><h1>403 Forbidden</h1></body></html>",
                           FakeHub::Serve::forbiddenWithReason},
         denied + end},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Registering the same repository again replaces its files, so each pass sees its own case
        // alone.
        hub.addRepo("ggerganov/whisper.cpp", {c.file});
        WhisperModelDownloader downloader;
        const auto error = runCatching(downloader.download(whisperSpec("whisper-tiny", "tiny"), tmp.base, {}));
        ASSERT_TRUE(error);
        EXPECT_EQ(messageOf(error).toStdString(), c.expected.toStdString());
    }
}

// A hub that lists 1000 bytes and then sends 300 MB: the transfer stops as soon as it says
// so (by the announced length, or by the bytes themselves), nothing stays behind, and the
// progress never passes the listing.
TEST_F(HubDownloadTest, AnswerLongerThanTheListingIsStoppedAtOnce)
{
    WhisperModelDownloader downloader;
    const WhisperModelSpec spec = whisperSpec("whisper-tiny", "tiny");
    const struct {
        const char *name;
        FakeHub::Serve serve;
        QString expected;
    } cases[] = {
        {"length announced", FakeHub::Serve::flood,
         QStringLiteral("The server announced %1 bytes where the listing says 1000: could not download ggml-tiny.bin")
             .arg(FakeHub::kFloodBytes)},
        {"length unknown", FakeHub::Serve::floodUnannounced,
         "The server sent more than the listed 1000 bytes: could not download ggml-tiny.bin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The content stays empty because a flooding answer ignores it; the listed 1000 bytes are
        // what the client measures against. That size is also above the minimum for a speech
        // model, so the download gets as far as the transfer.
        hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", "", c.serve, 1000}});
        // The hub's counter runs on across the cases, so each pass compares the difference from
        // its own start.
        const std::size_t sentBefore = hub.floodSent();
        Reports reports;
        const auto error = runCatching(downloader.download(spec, tmp.base, reports.callback()));
        std::optional<HubError> e;
        ASSERT_TRUE(errorAs(error, e)) << messageOf(error).toStdString();
        EXPECT_EQ(e->errorCase(), HubError::Case::downloadFailed);
        EXPECT_EQ(messageOf(error).toStdString(), c.expected.toStdString());
        EXPECT_FALSE(downloader.isDownloaded(spec, tmp.base));
        EXPECT_EQ(tree(tmp.base + "/models/ggerganov/whisper.cpp"), QStringList{});
        // What left the hub is what the connection's buffers held when the client stopped.
        EXPECT_LT(hub.floodSent() - sentBefore, 64u * 1024 * 1024);
        // Reports are optional here: when the announced length already gives the answer away,
        // there may be none. Those that do come must stay within 1000 bytes and a fraction of 1,
        // however much has arrived.
        for (const auto &[done, total, fraction] : reports.items) {
            EXPECT_LE(done, total);
            EXPECT_GE(fraction, 0.0);
            EXPECT_LE(fraction, 1.0);
        }
    }
}

TEST_F(HubDownloadTest, FailedDownloadKeepsAnEarlierCopy)
{
    WhisperModelDownloader downloader;
    const WhisperModelSpec spec = whisperSpec("whisper-tiny", "tiny");
    // The earlier copy is three bytes, less than isDownloaded accepts, so the test reads the
    // content back instead of asking whether the model is there.
    writeFile(downloader.localPath(spec, tmp.base) + "/ggml-tiny.bin", "old");
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", "x", FakeHub::Serve::notFound}});
    EXPECT_TRUE(runCatching(downloader.download(spec, tmp.base, {})));
    EXPECT_EQ(readAll(downloader.localPath(spec, tmp.base) + "/ggml-tiny.bin"), "old");
}

TEST_F(HubDownloadTest, DownloadReplacesAnEarlierCopyWhole)
{
    WhisperModelDownloader downloader;
    const WhisperModelSpec spec = whisperSpec("whisper-tiny", "tiny");
    const QString folder = downloader.localPath(spec, tmp.base);
    writeFile(folder + "/ggml-tiny.bin", "old");
    // This file is in no listing. It has to disappear, which shows that the new folder takes the
    // old one's place and is not merged into it.
    writeFile(folder + "/stale.bin", "from an older layout");
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", tiny}});
    ASSERT_FALSE(runCatching(downloader.download(spec, tmp.base, {})));
    EXPECT_EQ(readAll(folder + "/ggml-tiny.bin"), QByteArray::fromStdString(tiny));
    EXPECT_EQ(tree(tmp.base + "/models/ggerganov/whisper.cpp"),
              (QStringList{"openai_whisper-tiny", "openai_whisper-tiny/ggml-tiny.bin"}));
}

// The new copy cannot take the earlier one's place (its staging folder vanished, say under
// a cleaner, just as the last byte arrived): the earlier copy is put back.
TEST_F(HubDownloadTest, FailureWhileTheNewCopyMovesInKeepsTheEarlierOne)
{
    WhisperModelDownloader downloader;
    const WhisperModelSpec spec = whisperSpec("whisper-tiny", "tiny");
    const QString folder = downloader.localPath(spec, tmp.base);
    const QString repoFolder = tmp.base + "/models/ggerganov/whisper.cpp";
    writeFile(folder + "/ggml-tiny.bin", "old");
    const std::string small = bytesOfSize(1000);
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", small}});
    // Relies on the final report coming while the files are still in the staging folder. Deleting
    // that folder from inside the callback leaves the following move with nothing to move, after
    // the transfer itself has succeeded.
    const DownloadProgressCallback removeStagingAtTheEnd = [&](quint64 done, quint64 total, double) {
        if (done == total)
            QDir(repoFolder + "/.openai_whisper-tiny.partial").removeRecursively();
    };

    const auto error = runCatching(downloader.download(spec, tmp.base, removeStagingAtTheEnd));
    std::optional<ModelFileError> e;
    ASSERT_TRUE(errorAs(error, e)) << messageOf(error).toStdString();
    // The message names the final folder, because the step that fails is the move into place and
    // not the writing of the file.
    EXPECT_EQ(messageOf(error), "Could not write " + folder);
    EXPECT_EQ(readAll(folder + "/ggml-tiny.bin"), "old");
    // Besides the restored model nothing else may remain, neither the staging folder nor the
    // earlier copy under some temporary name.
    EXPECT_EQ(tree(repoFolder), (QStringList{"openai_whisper-tiny", "openai_whisper-tiny/ggml-tiny.bin"}));
}

TEST_F(HubDownloadTest, StalledTransferTimesOutAndKeepsAnEarlierCopy)
{
    // The hub would hold a stalled connection for up to 20 seconds, so the limit is cut to 800 ms
    // for this test and put back when it ends.
    const ShortTransferTimeout timeout(std::chrono::milliseconds(800));
    WhisperModelDownloader downloader;
    const WhisperModelSpec spec = whisperSpec("whisper-tiny", "tiny");
    writeFile(downloader.localPath(spec, tmp.base) + "/ggml-tiny.bin", "old");
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", tiny, FakeHub::Serve::stall}});

    const auto error = runCatching(downloader.download(spec, tmp.base, {}));
    std::optional<HubError> e;
    ASSERT_TRUE(errorAs(error, e)) << messageOf(error).toStdString();
    // A time-out in the middle of the body counts as an incomplete file. The hub sends half before
    // it goes silent, so the message reads 350000 of 700000 bytes and then gives the time-out as
    // the reason.
    EXPECT_EQ(e->errorCase(), HubError::Case::truncated);
    EXPECT_EQ(messageOf(error), QStringLiteral("Download of ggml-tiny.bin is incomplete: %1 of %2 bytes: "
                                               "The request timed out.").arg(tiny.size() / 2).arg(tiny.size()));
    EXPECT_EQ(readAll(downloader.localPath(spec, tmp.base) + "/ggml-tiny.bin"), "old");
    EXPECT_EQ(tree(tmp.base + "/models/ggerganov/whisper.cpp"),
              (QStringList{"openai_whisper-tiny", "openai_whisper-tiny/ggml-tiny.bin"}));
}

TEST_F(HubDownloadTest, TargetThatCannotBeWrittenFailsWithAFileError)
{
    WhisperModelDownloader downloader;
    const WhisperModelSpec spec = whisperSpec("whisper-tiny", "tiny");
    // 4 MB is far above the 64 KB limit used below, so the write is certain to hit the limit
    // before the file is complete.
    const std::string large = bytesOfSize(4 * 1024 * 1024, 'l');
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", large}});
    const QString repoFolder = tmp.base + "/models/ggerganov/whisper.cpp";
    struct Case {
        const char *name;
        std::function<void()> prepare;
        rlim_t fileSizeLimit; // 0: none
        ModelFileError::Case expected;
        QString expectedMessage;
    };
    // The order of the cases matters: the first leaves a regular file where the repository's
    // folder belongs, and the second begins by removing it.
    const std::vector<Case> cases = {
        // A regular file where the repository's folder belongs: nothing can be created there.
        {"file in the way", [&] { writeFile(repoFolder, "not a folder"); }, 0, ModelFileError::Case::cannotCreateFolder,
         "Not a directory: could not create folder " + repoFolder},
        // The disk fills up during the transfer: the write fails and the transfer is stopped.
        {"disk fills up", [&] { QFile::remove(repoFolder); }, 64 * 1024, ModelFileError::Case::cannotWrite,
         "File too large: could not write " + repoFolder + "/.openai_whisper-tiny.partial/ggml-tiny.bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // Declared outside the inner block so that it survives the limit. By the time the checks
        // run, the limit is lifted again and no longer affects anything the test process writes.
        std::exception_ptr error;
        {
            // Optional, so that a case with a limit of 0 runs without touching the process's
            // settings at all.
            std::optional<FileSizeLimit> limit;
            if (c.fileSizeLimit)
                limit.emplace(c.fileSizeLimit);
            error = runCatching(downloader.download(spec, tmp.base, {}));
        }
        std::optional<ModelFileError> e;
        ASSERT_TRUE(errorAs(error, e)) << messageOf(error).toStdString();
        EXPECT_EQ(e->errorCase(), c.expected);
        EXPECT_EQ(messageOf(error), c.expectedMessage);
        EXPECT_FALSE(downloader.isDownloaded(spec, tmp.base));
        // This holds after both failures: in the first the staging folder could not be created,
        // and in the second it existed with a partly written file in it and had to be removed.
        EXPECT_FALSE(QFileInfo::exists(repoFolder + "/.openai_whisper-tiny.partial"));
    }
}

TEST_F(HubDownloadTest, VariantMissingFromTheListingFails)
{
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-base.bin", "b"}});
    WhisperModelDownloader downloader;
    const auto error = runCatching(downloader.download(whisperSpec("t", "tiny"), tmp.base, {}));
    // The listing itself succeeds here, with the base variant in it. The error has to name the
    // file that was looked for, which follows from the variant and not from the model's id.
    EXPECT_TRUE(messageOf(error).contains("ggml-tiny.bin")) << messageOf(error).toStdString();
}

TEST_F(HubDownloadTest, UnknownRepositoryFailsTheListing)
{
    LLMModelDownloader downloader;
    // No repository was registered, so the hub answers the listing request with 404.
    const LLMModelSpec spec{{"x", "X", "d", 1}, "Nobody/Nothing"};
    const auto error = runCatching(downloader.download(spec, tmp.base, {}));
    std::optional<HubError> e;
    ASSERT_TRUE(errorAs(error, e));
    EXPECT_EQ(e->errorCase(), HubError::Case::listingFailed);
    EXPECT_TRUE(messageOf(error).contains("Nobody/Nothing"));
    EXPECT_TRUE(messageOf(error).contains("HTTP 404"));
    // The listing comes before any folder is made, so a failure there must not even leave the
    // owner's folder behind.
    EXPECT_FALSE(QFileInfo::exists(tmp.base + "/models/Nobody"));
}

// A hub whose listing redirects to another server (here one on another port): the listing
// is not fetched from there, and the message names where it pointed.
TEST_F(HubDownloadTest, AListingRedirectedToAnotherServerIsRefused)
{
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", tiny}});
    httplib::Server front;
    const std::string elsewhere = hub.endpoint().toStdString();
    front.Get(R"(/api/models/.*)", [&](const httplib::Request &req, httplib::Response &res) {
        res.set_redirect(elsewhere + req.path);
    });
    // One request per connection, so that stopping this server does not wait for connections kept
    // open.
    front.set_keep_alive_max_count(1);
    const int port = front.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { front.listen_after_bind(); });
    ASSERT_TRUE(waitUntil([&] { return front.is_running(); }));
    // Runs before front and serving are destroyed, also when an assertion leaves the test early.
    // Stopping the server lets its listening call return, and only then can the thread be joined;
    // destroying a thread that was not joined would end the process.
    const auto stop = qScopeGuard([&] {
        sharedNetworkAccessManager()->clearConnectionCache();
        front.stop();
        serving.join();
    });

    // The address is passed in, which takes precedence over the HF_ENDPOINT the fixture has set to
    // the fake hub.
    const HubClient client(QStringLiteral("http://127.0.0.1:%1").arg(port));
    const auto error = runCatching(client.listFiles(QStringLiteral("ggerganov/whisper.cpp")));
    std::optional<HubError> e;
    ASSERT_TRUE(errorAs(error, e)) << messageOf(error).toStdString();
    EXPECT_EQ(e->errorCase(), HubError::Case::listingFailed);
    EXPECT_EQ(messageOf(error).toStdString(),
              QStringLiteral("Could not list the files of ggerganov/whisper.cpp: the hub redirected the listing to %1, "
                             "another server, where it is not followed")
                  .arg(hub.endpoint())
                  .toStdString());
    // The message alone would not prove that the redirect was left alone; the fake hub's request
    // counter does, because it counts listings too.
    EXPECT_EQ(hub.requests(), 0) << "nothing was asked of the other server";
}

// Only an http or https hub address is used; any other is refused in words, before any request.
TEST_F(HubDownloadTest, AHubAddressThatIsNotHttpIsRefused)
{
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", tiny}});
    for (const QString &address : {QStringLiteral("data:application/json,[]"), QStringLiteral("file:///etc"),
                                  QStringLiteral("qrc:/registry.json"), QStringLiteral("huggingface.co"),
                                  QStringLiteral("ftp://127.0.0.1/")}) {
        SCOPED_TRACE(address.toStdString());
        // Saves the fixture's value and restores it at the end of each pass, so after the loop
        // HF_ENDPOINT names the fake hub again. It has to come before the client, which is built
        // without an address.
        EndpointOverride other(address);
        const HubClient client;
        const auto listing = runCatching(client.listFiles(QStringLiteral("ggerganov/whisper.cpp")));
        std::optional<HubError> e;
        ASSERT_TRUE(errorAs(listing, e)) << messageOf(listing).toStdString();
        EXPECT_EQ(e->errorCase(), HubError::Case::listingFailed);
        EXPECT_TRUE(messageOf(listing).endsWith(QStringLiteral(" (HF_ENDPOINT) is not an http or https address")))
            << messageOf(listing).toStdString();
        // Called directly, without a listing first, since the download must check the address by
        // itself. The error case differs from the listing's, and the target folder must not have
        // been created.
        const auto download = runCatching(client.downloadFiles(QStringLiteral("ggerganov/whisper.cpp"),
                                                               {HubFile{QStringLiteral("ggml-tiny.bin"), 700000}},
                                                               tmp.base + QStringLiteral("/models/tiny"), {}));
        ASSERT_TRUE(errorAs(download, e)) << messageOf(download).toStdString();
        EXPECT_EQ(e->errorCase(), HubError::Case::downloadFailed);
        EXPECT_TRUE(messageOf(download).contains(QStringLiteral("is not an http or https address")));
        EXPECT_FALSE(QFileInfo::exists(tmp.base + QStringLiteral("/models/tiny")));
    }
    EXPECT_EQ(hub.requests(), 0);
    // The fake hub's own address (http) is used.
    EXPECT_EQ(HubClient().endpointProblem(), std::nullopt);
}

TEST_F(HubDownloadTest, CorrectionModelFetchesOnlyTheChosenGGUF)
{
    const std::string q4 = bytesOfSize(5000, 'q');
    // The choice is not by size: the q2 file is the smallest and still loses to q4_k_m. The names
    // are in lower case, so the match must not depend on case.
    hub.addRepo("Org/Chat-GGUF", {{"README.md", "readme"},
                                  {"chat-f16.gguf", bytesOfSize(9000)},
                                  {"chat-q8_0.gguf", bytesOfSize(7000)},
                                  {"chat-q4_k_m.gguf", q4, FakeHub::Serve::direct},
                                  {"chat-q2_k.gguf", bytesOfSize(3000)}});
    LLMModelDownloader downloader;
    const LLMModelSpec spec{{"chat", "Chat", "d", 5000}, "Org/Chat-GGUF"};
    Reports reports;
    const QString folder = runTask(downloader.download(spec, tmp.base, reports.callback()));
    EXPECT_EQ(folder, tmp.base + "/models/Org/Chat-GGUF");
    EXPECT_EQ(tree(tmp.base + "/models/Org"), (QStringList{"Chat-GGUF", "Chat-GGUF/chat-q4_k_m.gguf"}));
    EXPECT_EQ(readAll(folder + "/chat-q4_k_m.gguf"), QByteArray::fromStdString(q4));
    // The total covers the chosen file alone, 5000 bytes, and not the sum over the repository.
    EXPECT_EQ(std::get<1>(reports.items.back()), 5000u);

    // Deleting the model leaves the owner's folder.
    downloader.remove(spec, tmp.base);
    EXPECT_FALSE(downloader.isDownloaded(spec, tmp.base));
    EXPECT_TRUE(QFileInfo(tmp.base + "/models/Org").isDir());
}

// A listed name inside a folder is no file of the root: never fetched, so what arrives is
// what the loader opens.
TEST_F(HubDownloadTest, ModelFilesInsideAFolderAreNotFetched)
{
    const LLMModelSpec spec{{"nested", "Nested", "d", 5000}, "Org/Nested"};
    LLMModelDownloader downloader;
    hub.addRepo("Org/Nested", {{"sub/Model-Q4_K_M.gguf", bytesOfSize(4000), FakeHub::Serve::direct}});
    // With its only .gguf inside a folder, the repository is treated as having none, and the
    // message is the one for a repository without a model file.
    EXPECT_EQ(messageOf(runCatching(downloader.download(spec, tmp.base, {}))), "Org/Nested has no file *.gguf");
    EXPECT_FALSE(downloader.isDownloaded(spec, tmp.base));

    // The nested file has the preferred quantisation, so it would win if it took part in the
    // choice. That Q8_0 is fetched shows that names in folders are dropped before the choice is
    // made.
    hub.addRepo("Org/Nested", {{"sub/Model-Q4_K_M.gguf", bytesOfSize(4000), FakeHub::Serve::direct},
                               {"Model-Q8_0.gguf", bytesOfSize(6000), FakeHub::Serve::direct}});
    const QString folder = runTask(downloader.download(spec, tmp.base, {}));
    EXPECT_EQ(tree(folder), QStringList{"Model-Q8_0.gguf"});
    std::string opened;
    // Stands in for opening a model: it notes the path the loader picked and throws, so no real
    // model file is needed.
    LLMModelLoader loader([&](const std::string &path) -> std::unique_ptr<engine::llm::ChatModel> {
        opened = path;
        throw engine::Error("opened");
    });
    (void)runCatching(loader.load(spec, folder));
    EXPECT_EQ(QString::fromStdString(opened), folder + "/Model-Q8_0.gguf");
    std::optional<HubError> e;
    // Asked for by name, the nested file is refused as well. downloadFiles is stricter here than
    // isSafeHubFileName, which accepts a name such as sub/model.gguf.
    ASSERT_TRUE(errorAs(runCatching(HubClient().downloadFiles("Org/Nested", {{"sub/Model-Q4_K_M.gguf", 4000}}, folder, {})), e));
    EXPECT_EQ(e->errorCase(), HubError::Case::unsafeFileName);
}

TEST_F(HubDownloadTest, SecondDownloadIntoTheSameFolderIsRefusedWhileTheFirstRuns)
{
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", tiny}});
    WhisperModelDownloader downloader;
    const WhisperModelSpec spec = whisperSpec("whisper-tiny", "tiny");
    const QList<HubFile> files{{"ggml-tiny.bin", tiny.size()}};
    const QString folder = downloader.localPath(spec, tmp.base);
    // Both downloads are created before either is waited for, and the second is waited for first,
    // while the first still holds the folder. The clients are temporaries that are gone after
    // their statement, so a running download must not depend on its client.
    auto first = catching(HubClient().downloadFiles("ggerganov/whisper.cpp", files, folder, {}));
    auto second = catching(HubClient().downloadFiles("ggerganov/whisper.cpp", files, folder, {}));
    EXPECT_TRUE(messageOf(runTask(std::move(second))).contains("another download", Qt::CaseInsensitive));
    EXPECT_FALSE(runTask(std::move(first)));
    EXPECT_EQ(readAll(folder + "/ggml-tiny.bin"), QByteArray::fromStdString(tiny));
    // Once the first download has ended, the folder is free again: a third one over the finished
    // copy must succeed.
    EXPECT_FALSE(runTask(catching(HubClient().downloadFiles("ggerganov/whisper.cpp", files, folder, {}))));
}

TEST_F(HubDownloadTest, LongListingsAreReadPageByPage)
{
    std::vector<FakeHub::File> files;
    for (int i = 0; i < 7; ++i)
        files.push_back({"notes-" + std::to_string(i) + ".txt", "n"});
    files.push_back({"chat-Q4_K_M.gguf", bytesOfSize(100), FakeHub::Serve::direct});
    hub.addRepo("Org/Paged", files);
    // Eight files in pages of three make three pages of 3, 3 and 2, the first two with a link to
    // the next. The hub also puts a directory entry on each page, so a count of exactly 8 shows
    // that directories are left out.
    hub.setPageSize(3);
    const QList<HubFile> listed = runTask(HubClient().listFiles("Org/Paged"));
    ASSERT_EQ(listed.size(), 8);
    // The hub gives this entry two sizes, 134 for the pointer and 100 under lfs. The listing must
    // report the 100, since that is what a download delivers.
    EXPECT_EQ(listed.last(), (HubFile{"chat-Q4_K_M.gguf", 100, QString::fromStdString(sha256Hex(bytesOfSize(100)))}));
}

// A listing past the cap of an answer read whole (streamed without end, or announced) is
// given up on there, and one that comes a byte at a time at the request's deadline; each
// with a message in words.
TEST_F(HubDownloadTest, AListingPastTheAnswerCapOrTheDeadlineEndsWithAMessage)
{
    const QString tooLarge = QStringLiteral("Could not list the files of Org/Hostile: a page of the listing is larger than 4 MB");
    // The announced listing claims 5 MB against a cap of 4. The slow one sends a byte about every
    // 20 ms, roughly 15 in 300 ms: too few for the cap and too steady for a limit on silence, so
    // only the deadline for the whole request can end it.
    const struct {
        const char *name;
        FakeHub::Listing listing;
        std::chrono::milliseconds deadline;
        QString message;
    } cases[] = {
        {"endless array", FakeHub::Listing::endless, requestDeadline(), tooLarge},
        {"announced past the cap", FakeHub::Listing::announcedTooLarge, requestDeadline(), tooLarge},
        {"a byte at a time", FakeHub::Listing::trickle, std::chrono::milliseconds(300),
         QStringLiteral("Could not list the files of Org/Hostile: no complete answer within 300 ms")},
    };
    hub.addRepo("Org/Hostile", {{"chat-Q4_K_M.gguf", bytesOfSize(100)}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hub.setListing(c.listing);
        // The first two cases set the deadline to the value it already has. The object ends with
        // the pass, so the 300 ms do not outlast their case.
        ShortRequestDeadline deadline(c.deadline);
        const auto error = runCatching(HubClient().listFiles("Org/Hostile"));
        std::optional<HubError> e;
        ASSERT_TRUE(errorAs(error, e)) << messageOf(error).toStdString();
        EXPECT_EQ(e->errorCase(), HubError::Case::listingFailed);
        EXPECT_EQ(messageOf(error), c.message);
    }
    // Reading stopped at the cap: all the hub got out is the cap and what the sockets on the
    // way hold (a loopback receive buffer grows to 32 MB here), not an endless stream.
    EXPECT_LT(hub.floodSent(), 64u * 1024 * 1024);
}

// A file that arrives whole with other bytes than the listing's SHA-256 names (a retry that
// served another file of the same size) is refused and removed; an earlier copy stays.
TEST_F(HubDownloadTest, ADownloadWithOtherBytesThanListedIsRefusedAndRemoved)
{
    const std::string other = bytesOfSize(tiny.size(), 'q');
    ASSERT_EQ(other.size(), tiny.size());
    // The -1 lists the served content's own size, which equals that of tiny, while the oid belongs
    // to tiny. Every length check therefore passes and only the hash can tell the files apart.
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", other, FakeHub::Serve::redirect, -1, sha256Hex(tiny)}});
    WhisperModelDownloader downloader;
    const WhisperModelSpec spec = whisperSpec("whisper-tiny", "tiny");
    const auto error = runCatching(downloader.download(spec, tmp.base, {}));
    std::optional<HubError> e;
    ASSERT_TRUE(errorAs(error, e)) << messageOf(error).toStdString();
    EXPECT_EQ(e->errorCase(), HubError::Case::notAsListed);
    EXPECT_EQ(messageOf(error),
              QStringLiteral("Removed: the download does not match the listing (the SHA-256 of ggml-tiny.bin differs)"));
    EXPECT_FALSE(downloader.isDownloaded(spec, tmp.base));
    EXPECT_EQ(tree(tmp.base + "/models/ggerganov/whisper.cpp"), QStringList{}) << "nothing of it is left";

    // Over an earlier copy: that copy stays as it was.
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", tiny}});
    // The earlier copy is made by a proper download with a matching hash. The second attempt then
    // serves the wrong bytes directly, where the one above went through a redirect.
    runTask(downloader.download(spec, tmp.base, {}));
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-tiny.bin", other, FakeHub::Serve::direct, -1, sha256Hex(tiny)}});
    EXPECT_TRUE(runCatching(downloader.download(spec, tmp.base, {})));
    EXPECT_EQ(readAll(downloader.localPath(spec, tmp.base) + "/ggml-tiny.bin"), QByteArray::fromStdString(tiny));
    EXPECT_EQ(tree(tmp.base + "/models/ggerganov/whisper.cpp"),
              (QStringList{"openai_whisper-tiny", "openai_whisper-tiny/ggml-tiny.bin"}));
}

TEST_F(HubDownloadTest, EvilFileNamesAreRefusedAndWriteNothing)
{
    // The names climb out with .., start at the root, use backslashes, or hide the climb in the
    // middle. They all end in .gguf, so they are not passed over as other files, and their content
    // is shorter than a model header, so the name must be checked before the size.
    for (const std::string evil : {"../../escape.gguf", "/tmp/abs.gguf", "sub\\..\\..\\x.gguf", "a/../../b.gguf"}) {
        hub.addRepo("Org/Evil", {{evil, "payload", FakeHub::Serve::direct}});
        LLMModelDownloader downloader;
        const LLMModelSpec spec{{"evil", "Evil", "d", 1}, "Org/Evil"};
        const auto error = runCatching(downloader.download(spec, tmp.base, {}));
        std::optional<HubError> e;
        ASSERT_TRUE(errorAs(error, e)) << evil;
        EXPECT_EQ(e->errorCase(), HubError::Case::unsafeFileName) << evil;
        EXPECT_FALSE(downloader.isDownloaded(spec, tmp.base));
    }
    // Looks from the temporary directory and not from the base folder, so a file that climbed just
    // out of the base would show. The base folder itself must still be empty.
    EXPECT_EQ(tree(tmp.dir.path()), (QStringList{"Quillmere"}));
}

// A file shorter than any model of its kind (an empty listing entry, or fewer bytes than the
// header) is no download: refused before anything is written, so it never counts as there.
TEST_F(HubDownloadTest, FilesShorterThanAModelHeaderAreRefused)
{
    const WhisperModelSpec speech = whisperSpec("whisper-base", "base");
    const LLMModelSpec chat{{"chat", "Chat", "d", 1}, "Org/Chat-GGUF"};
    struct Case {
        std::string bytes;
        bool speech;
    };
    // An empty file and one just too short for each kind. For speech 47 bytes is one below the 48
    // that the next test accepts.
    for (const Case &c : {Case{"", true}, Case{bytesOfSize(47, 'g'), true}, Case{"", false},
                          Case{bytesOfSize(23, 'G'), false}}) {
        SCOPED_TRACE(::testing::Message() << (c.speech ? "speech " : "chat ") << c.bytes.size() << " bytes");
        std::exception_ptr error;
        // Starts as true, the wrong answer, so the check below passes only if isDownloaded was
        // asked and said no.
        bool downloaded = true;
        if (c.speech) {
            hub.addRepo("ggerganov/whisper.cpp", {{"ggml-base.bin", c.bytes}});
            WhisperModelDownloader downloader;
            error = runCatching(downloader.download(speech, tmp.base, {}));
            downloaded = downloader.isDownloaded(speech, tmp.base);
        } else {
            hub.addRepo("Org/Chat-GGUF", {{"chat-q4_k_m.gguf", c.bytes}});
            LLMModelDownloader downloader;
            error = runCatching(downloader.download(chat, tmp.base, {}));
            downloaded = downloader.isDownloaded(chat, tmp.base);
        }
        std::optional<HubError> e;
        ASSERT_TRUE(errorAs(error, e)) << messageOf(error).toStdString();
        EXPECT_EQ(e->errorCase(), HubError::Case::tooSmall);
        EXPECT_TRUE(messageOf(error).contains(QString::fromLatin1("listed at %1 bytes, shorter than any model file")
                                                  .arg(c.bytes.size())))
            << messageOf(error).toStdString();
        EXPECT_FALSE(downloaded);
    }
    // Not even a models folder may exist after the four attempts, since the refusal rests on the
    // listed size alone.
    EXPECT_EQ(tree(tmp.dir.path()), (QStringList{"Quillmere"}));
}

// A file as long as the header is not refused for its length.
TEST_F(HubDownloadTest, AFileAsLongAsTheHeaderIsFetched)
{
    // The 48 bytes are no valid model. The download checks the length and the listed hash, which
    // the hub computes from this content, and leaves the format to whoever loads the file.
    hub.addRepo("ggerganov/whisper.cpp", {{"ggml-base.bin", bytesOfSize(48, 'g')}});
    WhisperModelDownloader downloader;
    const WhisperModelSpec spec = whisperSpec("whisper-base", "base");
    EXPECT_FALSE(runCatching(downloader.download(spec, tmp.base, {})));
    EXPECT_TRUE(downloader.isDownloaded(spec, tmp.base));
}

// Downloaded means the model's file is in its folder with at least a header's bytes: an empty
// folder, a file cut shorter or a folder in the file's place is no model.
TEST(ModelPresence, DownloadedMeansTheFileIsThereWithAtLeastAHeadersBytes)
{
    // Without a hub: whether a model is there is decided from the disk alone.
    TempBase tmp;
    WhisperModelDownloader speech;
    LLMModelDownloader chat;
    const WhisperModelSpec speechSpec = whisperSpec("whisper-tiny", "tiny");
    const LLMModelSpec chatSpec{{"chat", "Chat", "d", 1}, "Org/Chat-GGUF"};
    const QString speechFolder = speech.localPath(speechSpec, tmp.base);
    const QString chatFolder = chat.localPath(chatSpec, tmp.base);
    const quint64 speechHeader = WhisperModelDownloader::kMinimumFileSize;
    const quint64 chatHeader = LLMModelDownloader::kMinimumFileSize;
    // The sizes sit on both sides of the limit, one byte short and exactly at it. The other cases
    // isolate one condition each: the README is long enough but has the wrong ending, and the base
    // variant's file has the right length in the right folder but the wrong name.
    const struct {
        const char *name;
        bool isSpeech;
        std::function<void()> place;
        bool downloaded;
    } cases[] = {
        {"speech: nothing", true, [] {}, false},
        {"speech: empty folder", true, [&] { makeFolder(speechFolder); }, false},
        {"speech: a file a byte short of the header", true,
         [&] { writeModelStub(speechFolder + "/ggml-tiny.bin", speechHeader - 1); }, false},
        {"speech: another variant's file", true, [&] { writeModelStub(speechFolder + "/ggml-base.bin", speechHeader); }, false},
        {"speech: a folder in the file's place", true, [&] { makeFolder(speechFolder + "/ggml-tiny.bin"); }, false},
        {"speech: a file of the header's length", true,
         [&] { writeModelStub(speechFolder + "/ggml-tiny.bin", speechHeader); }, true},
        {"chat: empty folder", false, [&] { makeFolder(chatFolder); }, false},
        {"chat: a .gguf a byte short of the header", false,
         [&] { writeModelStub(chatFolder + "/chat-Q4_K_M.gguf", chatHeader - 1); }, false},
        {"chat: no .gguf", false, [&] { writeModelStub(chatFolder + "/README.md", 4096); }, false},
        {"chat: a .gguf of the header's length", false,
         [&] { writeModelStub(chatFolder + "/chat-Q4_K_M.gguf", chatHeader); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before placed; otherwise a valid file could still be found by the
        // next one.
        QDir(tmp.base + "/models").removeRecursively();
        c.place();
        EXPECT_EQ(c.isSpeech ? speech.isDownloaded(speechSpec, tmp.base) : chat.isDownloaded(chatSpec, tmp.base),
                  c.downloaded);
    }
}

// Found by fuzzing: a number beyond double range made the JSON parser throw an error the
// listing did not catch.
TEST(HubListing, UndecodablePagesAreInvalidListings)
{
    // In the second page the number out of range sits in a field the listing has no use for, and
    // the page is still invalid as a whole. The others are cut off, not an array, or have an entry
    // without a path.
    for (const char *page : {R"([{"path":"a.gguf","size":1e400}])", R"([{"path":"a.gguf","size":1,"x":-1e999}])",
                             R"([{"path":"a.gguf","size":)", "{}", R"([{"size":1}])"}) {
        try {
            decodeHubListing("Org/Repo", page);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test too, so the parser's own errors must arrive as HubError.
            ADD_FAILURE() << page;
        } catch (const HubError &e) {
            EXPECT_EQ(e.errorCase(), HubError::Case::invalidListing) << page;
        }
    }
    // An entry without a type counts as a file, and a directory is dropped. The file inside a
    // folder stays in the listing; leaving such files out is up to the code that chooses among
    // them.
    EXPECT_EQ(decodeHubListing("Org/Repo", R"([{"path":"a.gguf","size":3},{"type":"directory","path":"d"},)"
                                           R"({"path":"d/b.gguf","size":4}])"),
              (QList<HubFile>{{"a.gguf", 3}}));
}

// An LFS file's SHA-256 comes as hex, or as "sha256:" and hex, in either case; a file without
// one is listed without it, and an oid that names no SHA-256 makes the listing invalid.
TEST(HubListing, LargeFilesCarryTheirSHA256)
{
    const std::string hex = sha256Hex("model");
    const QString expected = QString::fromStdString(hex);
    // The last field has three meanings: a hash that must be reported, an empty string for a file
    // listed without one, and no value for a page that must be refused. In the line break case the
    // raw string carries \n as a JSON escape, so the oid ends in a real line break after 64 valid
    // digits, which a loose end-of-text match would let through.
    const struct {
        const char *name;
        std::string lfs; // the entry's "lfs" object; empty: none
        std::optional<QString> sha256; // none: an invalid listing
    } cases[] = {
        {"plain hex", R"({"oid":")" + hex + R"(","size":5})", expected},
        {"with its algorithm", R"({"oid":"sha256:)" + hex + R"(","size":5})", expected},
        {"upper case", R"({"oid":")" + QString::fromStdString(hex).toUpper().toStdString() + R"(","size":5})", expected},
        {"no oid", R"({"size":5})", QString()},
        {"no lfs", "", QString()},
        {"a word", R"({"oid":"sha","size":5})", std::nullopt},
        {"one digit short", R"({"oid":")" + hex.substr(1) + R"(","size":5})", std::nullopt},
        {"a line break after it", R"({"oid":")" + hex + R"(\n","size":5})", std::nullopt},
        {"another algorithm", R"({"oid":"sha1:)" + hex + R"(","size":5})", std::nullopt},
        {"a number", R"({"oid":5,"size":5})", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty lfs leaves the key out altogether, which gives
        // [{"type":"file","path":"m.gguf","size":5}].
        const std::string page = R"([{"type":"file","path":"m.gguf","size":5)" + (c.lfs.empty() ? "" : ",\"lfs\":" + c.lfs) + "}]";
        try {
            const QList<HubFile> files = decodeHubListing("Org/Repo", QByteArray::fromStdString(page));
            ASSERT_TRUE(c.sha256.has_value()) << "listed";
            ASSERT_EQ(files.size(), 1);
            // Whatever the form in the listing, the result is plain lower-case hex without the
            // prefix, so it can be compared directly with a computed hash.
            EXPECT_EQ(files[0].sha256, *c.sha256);
        } catch (const HubError &e) {
            // The first check catches a valid oid that was refused. The message is the same for
            // each bad form and names the file, not the oid.
            EXPECT_FALSE(c.sha256.has_value()) << e.message().toStdString();
            EXPECT_EQ(e.errorCase(), HubError::Case::invalidListing);
            EXPECT_EQ(e.message(), QStringLiteral("Invalid file listing of Org/Repo: no SHA-256 in the oid of m.gguf"));
        }
    }
}

TEST(HubFileNames, SafeNames)
{
    // The rule looks at whole path parts: "..gguf" is a normal name although it starts with two
    // dots, while "a/.." and "./a.gguf" contain a part that is only dots. An empty part, as in
    // "a//b.gguf", is refused, and so is a backslash.
    const std::pair<const char *, bool> cases[] = {
        {"model.gguf", true},       {"sub/model.gguf", true}, {"..gguf", true},  {"", false},
        {"/abs.gguf", false},       {"../x.gguf", false},     {"a/../b", false}, {"a\\b.gguf", false},
        {"a//b.gguf", false},       {"./a.gguf", false},      {"a/..", false},
    };
    for (const auto &[name, safe] : cases)
        EXPECT_EQ(isSafeHubFileName(QString::fromLatin1(name)), safe) << name;
}

TEST(GGUFChoice, PrefersQ4KMThenQ8ThenSmallest)
{
    using Files = QList<HubFile>;
    // In the second case q8_0 wins with 8 bytes over q2_k with 2, so size decides only when
    // neither preferred kind is there. In the third, notes.txt is the smallest but no .gguf,
    // leaving q3_k_s with 3. Between two Q4_K_M files the smaller one, 7 against 9, is taken.
    const struct {
        Files files;
        const char *expected;
    } cases[] = {
        {Files{{"m-Q8_0.gguf", 8}, {"m-Q4_K_M.gguf", 5}, {"m-f16.gguf", 16}}, "m-Q4_K_M.gguf"},
        {Files{{"m-q8_0.gguf", 8}, {"m-f16.gguf", 16}, {"m-q2_k.gguf", 2}}, "m-q8_0.gguf"},
        {Files{{"m-f16.gguf", 16}, {"m-q3_k_s.gguf", 3}, {"notes.txt", 1}}, "m-q3_k_s.gguf"},
        {Files{{"a-Q4_K_M.gguf", 9}, {"b-Q4_K_M.gguf", 7}}, "b-Q4_K_M.gguf"},
        {Files{{"README.md", 1}}, nullptr},
        {Files{}, nullptr},
    };
    for (const auto &c : cases) {
        const auto chosen = chooseGGUFFile(c.files);
        // A null name stands for no choice at all. The pass ends here because there is no file
        // whose path could be compared.
        if (!c.expected) {
            EXPECT_FALSE(chosen);
            continue;
        }
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->path, c.expected);
    }
}

TEST(HubEndpoint, FollowsEnvironmentAndDropsTrailingSlash)
{
    // Nothing needs to listen at these addresses, since the test only reads back the text. The
    // slash must go, or a path appended to the address would begin with two.
    EndpointOverride endpoint(QStringLiteral("http://127.0.0.1:9/"));
    EXPECT_EQ(HubClient().endpoint(), "http://127.0.0.1:9");
    // An address given to the constructor wins over the environment variable, which is still set
    // at this point.
    EXPECT_EQ(HubClient(QStringLiteral("http://127.0.0.1:8")).endpoint(), "http://127.0.0.1:8");
}

} // namespace
