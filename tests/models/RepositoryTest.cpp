#include "ModelTestSupport.h"

#include "models/ModelRepository.h"

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

using Repository = ModelRepository<WhisperModelSpec, TestInstance>;
const QString kKey = QStringLiteral("activeTranscriptionModel");

class RepositoryTest : public ::testing::Test {
protected:
    TempBase tmp;
    std::shared_ptr<ScriptedWhisperDownloader> downloader = std::make_shared<ScriptedWhisperDownloader>();
    std::shared_ptr<TestLoader<WhisperModelSpec>> loader = std::make_shared<TestLoader<WhisperModelSpec>>();
    WhisperModelRegistry registry{{whisperSpec("tiny", "tiny"), whisperSpec("base", "base"), whisperSpec("small", "small")}};

    std::unique_ptr<Repository> make()
    {
        return std::make_unique<Repository>(registry, downloader, loader, tmp.base,
                                            std::make_shared<UserDefaultsModelPersistence>(tmp.defaults), kKey);
    }
    QString folderOf(const QString &variant) const { return downloader->disk.localPath(whisperSpec("x", variant), tmp.base); }
    void putOnDisk(const QString &variant) { placeWhisperStub(tmp.base, variant); }
    static QStringList flags(const Repository &repo)
    {
        QStringList out;
        for (const auto &s : repo.models())
            out.append(s.spec.id + (s.isDownloaded ? "+d" : "") + (s.isActive ? "+a" : ""));
        return out;
    }
};

TEST_F(RepositoryTest, FreshInstallListsEverythingAndStoresNothing)
{
    auto repo = make();
    EXPECT_EQ(flags(*repo), (QStringList{"tiny", "base", "small"}));
    EXPECT_FALSE(repo->activeModelId());
    EXPECT_FALSE(tmp.defaults.contains(kKey));
    EXPECT_TRUE(repo->downloadState().isIdle());
    EXPECT_TRUE(repo->loadingState().isIdle());
}

TEST_F(RepositoryTest, StoredIdOnDiskSurvivesAndIsWrittenBack)
{
    tmp.defaults.setString(kKey, "small");
    putOnDisk("base");
    putOnDisk("small");
    auto repo = make();
    EXPECT_EQ(repo->activeModelId(), "small");
    EXPECT_EQ(tmp.storedOnDisk(kKey), "small");
    EXPECT_EQ(flags(*repo), (QStringList{"tiny", "base+d", "small+d+a"}));
}

TEST_F(RepositoryTest, RemovedActiveModelIsRepairedToFirstDownloaded)
{
    tmp.defaults.setString(kKey, "tiny");
    putOnDisk("small");
    putOnDisk("base");
    auto repo = make();
    EXPECT_EQ(repo->activeModelId(), "base");
    EXPECT_EQ(tmp.storedOnDisk(kKey), "base");
    EXPECT_EQ(flags(*repo), (QStringList{"tiny", "base+d+a", "small+d"}));
}

TEST_F(RepositoryTest, RemovedActiveModelWithNothingOnDiskKeepsTheIdAndLoadsNothing)
{
    tmp.defaults.setString(kKey, "tiny");
    auto repo = make();
    EXPECT_EQ(repo->activeModelId(), "tiny");
    EXPECT_EQ(tmp.storedOnDisk(kKey), "tiny");
    EXPECT_EQ(flags(*repo), (QStringList{"tiny+a", "base", "small"}));
    runTask(repo->loadActiveModel());
    EXPECT_TRUE(repo->loadingState().isIdle());
    EXPECT_FALSE(repo->loadedInstance());
    EXPECT_EQ(loader->loads, 0);
}

TEST_F(RepositoryTest, SelectIgnoresUnknownAndAbsentModels)
{
    putOnDisk("tiny");
    auto repo = make();
    QSignalSpy models(repo.get(), &ModelRepositoryBase::modelsChanged);
    QSignalSpy active(repo.get(), &ModelRepositoryBase::activeModelIdChanged);
    tmp.defaults.remove(kKey); // a write by select would bring it back
    repo->selectModel("base");
    repo->selectModel("nope");
    EXPECT_EQ(repo->activeModelId(), "tiny");
    EXPECT_EQ(models.count(), 0);
    EXPECT_EQ(active.count(), 0);
    EXPECT_FALSE(tmp.defaults.contains(kKey));
}

TEST_F(RepositoryTest, SelectOfTheActiveIdRewritesAndRebuildsWithoutActiveNotification)
{
    putOnDisk("tiny");
    putOnDisk("small");
    auto repo = make();
    QSignalSpy models(repo.get(), &ModelRepositoryBase::modelsChanged);
    QSignalSpy active(repo.get(), &ModelRepositoryBase::activeModelIdChanged);
    tmp.defaults.remove(kKey);
    repo->selectModel("tiny");
    EXPECT_EQ(active.count(), 0);
    EXPECT_GE(models.count(), 1);
    EXPECT_EQ(tmp.storedOnDisk(kKey), "tiny");

    repo->selectModel("small");
    EXPECT_EQ(active.count(), 1);
    EXPECT_EQ(flags(*repo), (QStringList{"tiny+d", "base", "small+d+a"}));
    EXPECT_TRUE(repo->loadingState().isIdle()); // selection never loads
    EXPECT_EQ(loader->loads, 0);
}

TEST_F(RepositoryTest, DownloadRefusalsLeaveTheRunningDownloadAlone)
{
    auto repo = make();
    downloader->gate = std::make_shared<Gate>();
    auto running = catching(repo->download("base"));
    ASSERT_TRUE(repo->downloadState().isDownloading());

    std::optional<ModelRepositoryError> e;
    // An unknown id is refused as such even while a download runs.
    auto unknown = runCatching(repo->download("nope"));
    ASSERT_TRUE(errorAs(unknown, e));
    EXPECT_EQ(e->errorCase(), ModelRepositoryError::Case::modelNotFound);
    EXPECT_EQ(e->message(), "Model not found: nope");

    auto busy = runCatching(repo->download("small"));
    ASSERT_TRUE(errorAs(busy, e));
    EXPECT_EQ(e->message(), "Download already in progress");
    EXPECT_EQ(repo->downloadState().modelId(), "base");

    downloader->gate->open();
    EXPECT_FALSE(runTask(std::move(running)));
    EXPECT_TRUE(repo->downloadState().isIdle());
    EXPECT_EQ(flags(*repo), (QStringList{"tiny", "base+d+a", "small"}));
}

TEST_F(RepositoryTest, FirstDownloadBecomesActiveButIsNotLoaded)
{
    auto repo = make();
    ASSERT_FALSE(runCatching(repo->download("small")));
    EXPECT_EQ(repo->activeModelId(), "small");
    EXPECT_EQ(tmp.storedOnDisk(kKey), "small");
    EXPECT_TRUE(repo->loadingState().isIdle());
    EXPECT_FALSE(repo->loadedInstance());

    // A later download leaves the active model where it is.
    ASSERT_FALSE(runCatching(repo->download("tiny")));
    EXPECT_EQ(repo->activeModelId(), "small");
}

TEST_F(RepositoryTest, FailedDownloadShowsItsMessageAndTheNextOneStartsAfresh)
{
    auto repo = make();
    downloader->failWith = "Download of ggml-base.bin failed: HTTP 500";
    auto error = runCatching(repo->download("base"));
    EXPECT_EQ(messageOf(error), "Download of ggml-base.bin failed: HTTP 500");
    EXPECT_EQ(repo->downloadState(), ModelDownloadState::failed("Download of ggml-base.bin failed: HTTP 500", "base"));
    EXPECT_FALSE(repo->activeModelId());

    downloader->failWith.reset();
    downloader->gate = std::make_shared<Gate>();
    auto again = catching(repo->download("base"));
    EXPECT_EQ(repo->downloadState(), ModelDownloadState::downloading("base", {}));
    downloader->gate->open();
    EXPECT_FALSE(runTask(std::move(again)));
    EXPECT_TRUE(repo->downloadState().isIdle());
}

TEST_F(RepositoryTest, ProgressFromAnyThreadShowsAndLateReportsAreDropped)
{
    auto repo = make();
    downloader->gate = std::make_shared<Gate>();
    downloader->reportAfterwards = true;
    downloader->duringDownload = [](DownloadProgressCallback &progress) {
        std::thread([&progress] { progress(250, 1000, 0.25); }).join();
    };
    auto task = catching(repo->download("tiny"));
    ASSERT_TRUE(waitUntil([&] { return repo->downloadState().progress().downloadedBytes == 250; }));
    EXPECT_EQ(repo->downloadState(), ModelDownloadState::downloading("tiny", DownloadProgress{0.25, 250, 1000}));

    QSignalSpy states(repo.get(), &ModelRepositoryBase::downloadStateChanged);
    downloader->gate->open();
    EXPECT_FALSE(runTask(std::move(task)));
    // The report sent just before the end arrives after it and must not revive the download.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(repo->downloadState().isIdle());
    EXPECT_EQ(states.count(), 1);
    EXPECT_FALSE(runCatching(repo->download("base")));
}

TEST_F(RepositoryTest, LateReportOfAnEndedDownloadDoesNotShowInTheNextOne)
{
    auto repo = make();
    downloader->reportAfterwards = true;
    EXPECT_FALSE(runTask(catching(repo->download("tiny")))); // its last report is still queued
    downloader->reportAfterwards = false;
    downloader->gate = std::make_shared<Gate>();
    auto next = catching(repo->download("base"));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(repo->downloadState(), ModelDownloadState::downloading("base", {}));
    downloader->gate->open();
    EXPECT_FALSE(runTask(std::move(next)));
}

TEST_F(RepositoryTest, DeleteRules)
{
    tmp.defaults.setString(kKey, "ghost"); // not in the registry, nothing on disk
    auto repo = make();
    std::optional<ModelRepositoryError> e;
    auto active = [&] {
        try {
            repo->deleteModel("ghost");
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    }();
    ASSERT_TRUE(errorAs(active, e));
    EXPECT_EQ(e->message(), "Cannot remove active model");

    EXPECT_THROW(repo->deleteModel("nope"), ModelRepositoryError);

    // Not on disk: succeeds and refreshes.
    QSignalSpy models(repo.get(), &ModelRepositoryBase::modelsChanged);
    repo->deleteModel("tiny");
    EXPECT_EQ(models.count(), 1);

    putOnDisk("small");
    writeFile(folderOf("small") + "/ggml-small.bin", "weights");
    putOnDisk("base");
    repo->refresh();
    ASSERT_EQ(repo->activeModelId(), "base");
    repo->deleteModel("small");
    EXPECT_FALSE(QFileInfo::exists(folderOf("small")));
    EXPECT_TRUE(QFileInfo::exists(QFileInfo(folderOf("small")).absolutePath())); // the repository's folder stays
    EXPECT_EQ(flags(*repo), (QStringList{"tiny", "base+d+a", "small"}));
    EXPECT_THROW(repo->deleteModel("base"), ModelRepositoryError);
}

// A broken active model can go: once its load failed, the active model may be deleted,
// and its failure goes with it. A loaded (or never loaded) active model stays.
TEST_F(RepositoryTest, AnActiveModelThatFailedToLoadCanBeDeleted)
{
    putOnDisk("tiny");
    putOnDisk("base");
    auto repo = make();
    ASSERT_EQ(repo->activeModelId(), "tiny");
    EXPECT_FALSE(repo->canRemove("tiny"));
    EXPECT_TRUE(repo->canRemove("base"));
    runTask(repo->loadActiveModel());
    ASSERT_TRUE(repo->loadingState().isLoaded());
    EXPECT_FALSE(repo->canRemove("tiny"));
    EXPECT_THROW(repo->deleteModel("tiny"), ModelRepositoryError);

    loader->failures["tiny"] = "model file is too small to be a ggml model";
    runTask(repo->loadActiveModel());
    ASSERT_TRUE(repo->loadingState().isFailed());
    EXPECT_EQ(repo->loadingState().failureOf("tiny"), "model file is too small to be a ggml model");
    EXPECT_EQ(repo->loadingState().failureOf("base"), "");
    EXPECT_TRUE(repo->canRemove("tiny"));

    repo->deleteModel("tiny");
    EXPECT_FALSE(QFileInfo::exists(folderOf("tiny")));
    EXPECT_TRUE(repo->loadingState().isIdle());
    EXPECT_EQ(repo->activeModelId(), "base"); // the first model left on disk
    EXPECT_EQ(flags(*repo), (QStringList{"tiny", "base+d+a", "small"}));
    EXPECT_FALSE(repo->canRemove("base"));
}

TEST_F(RepositoryTest, LoadReplacesAndAFailureDropsTheOldInstance)
{
    putOnDisk("tiny");
    auto repo = make();
    runTask(repo->loadActiveModel());
    ASSERT_TRUE(repo->loadingState().isLoaded());
    ASSERT_TRUE(repo->loadedInstance());
    EXPECT_EQ(repo->loadedInstance()->id, "tiny");
    EXPECT_EQ(loader->folders.last(), folderOf("tiny"));
    std::shared_ptr<TestInstance> heldByService = repo->loadedInstance();

    loader->failures["tiny"] = "truncated tensor 'encoder.conv1.weight'";
    runTask(repo->loadActiveModel());
    EXPECT_FALSE(repo->loadedInstance());
    EXPECT_EQ(repo->loadingState(), ModelLoadingState::failed("truncated tensor 'encoder.conv1.weight'"));
    EXPECT_EQ(loader->unloads, 1);
    EXPECT_EQ(heldByService->id, "tiny"); // a service keeps its instance
    EXPECT_EQ(repo->activeModelId(), "tiny");
}

TEST_F(RepositoryTest, LoadOfAModelDeletedFromDiskDropsTheInstance)
{
    putOnDisk("tiny");
    auto repo = make();
    runTask(repo->loadActiveModel());
    ASSERT_TRUE(repo->loadedInstance());
    QDir(folderOf("tiny")).removeRecursively();
    runTask(repo->loadActiveModel());
    EXPECT_FALSE(repo->loadedInstance());
    EXPECT_TRUE(repo->loadingState().isIdle());
}

TEST_F(RepositoryTest, OfOverlappingLoadsTheNewestCallWins)
{
    putOnDisk("tiny");
    putOnDisk("base");
    auto repo = make();
    ASSERT_EQ(repo->activeModelId(), "tiny");
    loader->gates["tiny"] = std::make_shared<Gate>();
    loader->gates["base"] = std::make_shared<Gate>();
    auto first = repo->loadActiveModel();
    ASSERT_TRUE(repo->loadingState().isLoading());
    repo->selectModel("base");
    auto second = repo->loadActiveModel();

    loader->gates["base"]->open();
    runTask(std::move(second));
    EXPECT_EQ(repo->loadedInstance()->id, "base");
    loader->gates["tiny"]->open(); // the older load ends last
    runTask(std::move(first));
    ASSERT_TRUE(repo->loadedInstance());
    EXPECT_EQ(repo->loadedInstance()->id, "base");
    EXPECT_TRUE(repo->loadingState().isLoaded());
}

TEST_F(RepositoryTest, OlderFailureAfterNewerSuccessIsIgnored)
{
    putOnDisk("tiny");
    putOnDisk("base");
    auto repo = make();
    loader->gates["tiny"] = std::make_shared<Gate>();
    loader->failures["tiny"] = "bad file";
    auto first = repo->loadActiveModel();
    repo->selectModel("base");
    runTask(repo->loadActiveModel());
    loader->gates["tiny"]->open();
    runTask(std::move(first));
    EXPECT_TRUE(repo->loadingState().isLoaded());
    EXPECT_EQ(repo->loadedInstance()->id, "base");
}

TEST_F(RepositoryTest, UnloadDuringALoadWins)
{
    putOnDisk("tiny");
    auto repo = make();
    loader->gates["tiny"] = std::make_shared<Gate>();
    auto load = repo->loadActiveModel();
    runTask(repo->unloadModel());
    loader->gates["tiny"]->open();
    runTask(std::move(load));
    EXPECT_FALSE(repo->loadedInstance());
    EXPECT_TRUE(repo->loadingState().isIdle());
}

TEST_F(RepositoryTest, UnloadWithNothingLoadedStillNotifies)
{
    auto repo = make();
    QSignalSpy instance(repo.get(), &ModelRepositoryBase::loadedInstanceChanged);
    QSignalSpy loading(repo.get(), &ModelRepositoryBase::loadingStateChanged);
    runTask(repo->unloadModel());
    EXPECT_EQ(instance.count(), 1);
    EXPECT_EQ(loading.count(), 0);
    EXPECT_TRUE(repo->loadingState().isIdle());
}

// A repository that goes while its download, its load and its unload are awaited: each
// ends without touching it (under AddressSanitizer a touch is a report).
TEST_F(RepositoryTest, ARepositoryDestroyedWhileItDownloadsAndLoadsIsNotTouchedAfterwards)
{
    putOnDisk("tiny");
    auto downloadGate = std::make_shared<Gate>();
    auto loadGate = std::make_shared<Gate>();
    downloader->gate = downloadGate;
    loader->gates["tiny"] = loadGate;
    auto repo = make();
    auto download = repo->download("base");
    auto load = repo->loadActiveModel();
    ASSERT_TRUE(repo->downloadState().isDownloading());
    ASSERT_TRUE(repo->loadingState().isLoading());
    repo.reset();
    downloadGate->open();
    loadGate->open();
    EXPECT_FALSE(runCatching(std::move(download)));
    EXPECT_FALSE(runCatching(std::move(load)));
    EXPECT_EQ(loader->loads, 1);
}

TEST_F(RepositoryTest, ARepositoryDestroyedWhileItUnloadsIsNotTouchedAfterwards)
{
    putOnDisk("tiny");
    auto repo = make();
    runTask(repo->loadActiveModel());
    ASSERT_TRUE(repo->loadedInstance());
    auto gate = std::make_shared<Gate>();
    loader->unloadGate = gate;
    auto unload = repo->unloadModel();
    auto reload = repo->loadActiveModel();
    repo.reset();
    gate->open();
    EXPECT_FALSE(runCatching(std::move(unload)));
    EXPECT_FALSE(runCatching(std::move(reload)));
    EXPECT_EQ(loader->unloads, 2);
}

TEST(RepositoryErrors, CaseDescriptions)
{
    EXPECT_EQ(ModelRepositoryError::modelNotFound("a\"b").caseDescription(), "modelNotFound(\"a\\\"b\")");
    EXPECT_EQ(ModelRepositoryError::notDownloaded("x").message(), "Model not downloaded: x");
    EXPECT_EQ(ModelRepositoryError::downloadInProgress().caseDescription(), "downloadInProgress");
}

} // namespace
