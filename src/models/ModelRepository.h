#pragma once
// One kind of on-device model: the offered list, what is on disk, the active model,
// the loaded instance, and the download and loading states. Main thread only.
#include "models/ModelInterfaces.h"
#include "models/ModelRegistry.h"
#include "models/ModelTypes.h"

#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroThread>

#include <exception>
#include <memory>
#include <optional>

namespace quillmere {

// The kind-independent half: signals and the states that do not depend on the model type.
class ModelRepositoryBase : public QObject {
    Q_OBJECT
public:
    explicit ModelRepositoryBase(QString baseDirectory, std::shared_ptr<ModelPersistence> persistence,
                                 QString persistenceKey, QObject *parent = nullptr);

    const std::optional<QString> &activeModelId() const { return m_activeModelId; }
    const ModelDownloadState &downloadState() const { return m_downloadState; }
    const ModelLoadingState &loadingState() const { return m_loadingState; }
    const QString &baseDirectory() const { return m_baseDirectory; }
    const QString &persistenceKey() const { return m_persistenceKey; }
    // Whether deleteModel(id) may remove the model: any model but the active one, and the
    // active one too once it failed to load (its files are what is broken).
    bool canRemove(const QString &id) const
    {
        return !(m_activeModelId && *m_activeModelId == id) || !m_loadingState.failureOf(id).isEmpty();
    }

Q_SIGNALS:
    // Every assignment of the list or the instance notifies; the three states notify
    // only when the value changes.
    void modelsChanged();
    void activeModelIdChanged();
    void loadedInstanceChanged();
    void downloadStateChanged();
    void loadingStateChanged();

protected:
    // Stores and persists the id (also an unchanged one); notifies on change only.
    void setActiveModelId(const std::optional<QString> &id);
    void setDownloadState(const ModelDownloadState &state);
    void setLoadingState(const ModelLoadingState &state);

    // A progress report of download `token`, on the main thread. Dropped unless that
    // download is still the running one.
    void applyDownloadProgress(quint64 token, const QString &modelId, DownloadProgress progress);
    // Hands a report to the main thread: applied at once when made there, else queued.
    static void publishDownloadProgress(QPointer<ModelRepositoryBase> repository, quint64 token, QString modelId,
                                        DownloadProgress progress);

    quint64 m_downloadToken = 0;
    quint64 m_loadToken = 0;

private:
    QString m_baseDirectory;
    std::shared_ptr<ModelPersistence> m_persistence;
    QString m_persistenceKey;
    std::optional<QString> m_activeModelId;
    ModelDownloadState m_downloadState;
    ModelLoadingState m_loadingState;
};

// Moves the running coroutine to the application's main thread (no-op when already there).
inline QCoro::Task<> toMainThread()
{
    if (auto *app = QCoreApplication::instance(); app && QThread::currentThread() != app->thread())
        co_await QCoro::moveToThread(app->thread());
}

template <ModelSpecType Spec, typename Instance>
class ModelRepository : public ModelRepositoryBase {
public:
    using SpecType = Spec;
    using InstanceType = Instance;
    using Registry = ModelRegistry<Spec>;
    using Downloader = ModelDownloader<Spec>;
    using Loader = ModelLoader<Spec, Instance>;
    using Status = ModelStatus<Spec>;

    // Puts right what interrupted downloads left, restores the active id from the
    // persistence (writing it back at once) and refreshes.
    ModelRepository(Registry registry, std::shared_ptr<Downloader> downloader, std::shared_ptr<Loader> loader,
                    QString baseDirectory, std::shared_ptr<ModelPersistence> persistence, QString persistenceKey,
                    QObject *parent = nullptr)
        : ModelRepositoryBase(std::move(baseDirectory), persistence, std::move(persistenceKey), parent)
        , m_registry(std::move(registry))
        , m_downloader(std::move(downloader))
        , m_loader(std::move(loader))
    {
        for (const Spec &spec : m_registry.availableModels())
            m_downloader->removeInterruptedDownload(spec, this->baseDirectory());
        setActiveModelId(persistence->load(this->persistenceKey()));
        refresh();
    }

    const QList<Status> &models() const { return m_models; }
    const std::shared_ptr<Instance> &loadedInstance() const { return m_loadedInstance; }
    const Registry &registry() const { return m_registry; }
    Downloader &downloader() const { return *m_downloader; }
    Loader &loader() const { return *m_loader; }

    // Rebuilds the list; when the active model is not on disk, the first downloaded
    // model (registry order) becomes active. With none downloaded the id stays.
    void refresh()
    {
        rebuildModels();
        if (activeIsDownloaded())
            return;
        for (const Status &status : m_models) {
            if (status.isDownloaded) {
                setActiveModelId(status.spec.id);
                rebuildModels();
                return;
            }
        }
    }

    // Makes a listed, downloaded model active; anything else is ignored. Never loads.
    void selectModel(const QString &id)
    {
        for (const Status &status : m_models) {
            if (status.spec.id == id && status.isDownloaded) {
                setActiveModelId(id);
                refresh();
                return;
            }
        }
    }

    QCoro::Task<> download(QString id)
    {
        co_await toMainThread();
        const std::optional<Spec> spec = m_registry.spec(id);
        if (!spec)
            throw ModelRepositoryError::modelNotFound(id);
        if (downloadState().isDownloading())
            throw ModelRepositoryError::downloadInProgress();

        const quint64 token = ++m_downloadToken;
        setDownloadState(ModelDownloadState::downloading(id, {}));
        // The repository may go while the download runs: the frame keeps what the download
        // uses, and nothing of the repository is touched after the await unless it is still there.
        QPointer<ModelRepositoryBase> self(this);
        const std::shared_ptr<Downloader> downloader = m_downloader;
        DownloadProgressCallback progress = [self, token, id](quint64 completed, quint64 total, double fraction) {
            publishDownloadProgress(self, token, id, DownloadProgress{fraction, completed, total});
        };

        std::exception_ptr failure;
        try {
            // Awaited tasks are named: GCC 12 mishandles temporaries inside co_await expressions.
            auto fetch = downloader->download(*spec, baseDirectory(), std::move(progress));
            co_await fetch;
        } catch (...) {
            failure = std::current_exception();
        }
        co_await toMainThread();
        if (!self) {
            if (failure)
                std::rethrow_exception(failure);
            co_return;
        }
        // Reports still queued for this download are dropped from here on.
        ++m_downloadToken;
        if (failure) {
            setDownloadState(ModelDownloadState::failed(describe(failure), id));
            std::rethrow_exception(failure);
        }
        setDownloadState(ModelDownloadState::idle());
        refresh();
        if (!activeModelId())
            selectModel(id);
    }

    // Removes a model's files. The active model cannot be removed unless it failed to load;
    // then the failure goes with it.
    void deleteModel(const QString &id)
    {
        if (!canRemove(id))
            throw ModelRepositoryError::cannotRemoveActiveModel();
        const std::optional<Spec> spec = m_registry.spec(id);
        if (!spec)
            throw ModelRepositoryError::modelNotFound(id);
        m_downloader->remove(*spec, baseDirectory());
        if (!loadingState().failureOf(id).isEmpty())
            setLoadingState(ModelLoadingState::idle());
        refresh();
    }

    // Loads the active model afresh. Never fails: a failure ends in loadingState failed.
    // Of overlapping loads and unloads the newest call decides the end state.
    QCoro::Task<> loadActiveModel()
    {
        co_await toMainThread();
        QPointer<ModelRepositoryBase> self(this);
        const std::shared_ptr<Loader> loader = m_loader;
        const quint64 token = ++m_loadToken;
        std::optional<Spec> spec;
        if (activeModelId())
            spec = m_registry.spec(*activeModelId());
        if (!spec || !m_downloader->isDownloaded(*spec, baseDirectory())) {
            setLoadedInstance(nullptr);
            setLoadingState(ModelLoadingState::idle());
            co_return;
        }
        const QString folder = m_downloader->localPath(*spec, baseDirectory());
        setLoadingState(ModelLoadingState::loading());
        auto release = releaseLoadedInstance(token);
        const bool current = co_await release;
        if (!current)
            co_return; // gone, or superseded

        std::shared_ptr<Instance> instance;
        std::exception_ptr failure;
        try {
            auto loading = loader->load(*spec, folder);
            instance = co_await loading;
        } catch (...) {
            failure = std::current_exception();
        }
        co_await toMainThread();
        if (!self || token != m_loadToken)
            co_return; // gone, or superseded by a newer load or unload
        if (failure || !instance) {
            setLoadedInstance(nullptr);
            setLoadingState(ModelLoadingState::failed(
                failure ? describe(failure) : QString::fromLatin1("Model failed to load"), spec->id));
            co_return;
        }
        setLoadedInstance(std::move(instance));
        setLoadingState(ModelLoadingState::loaded());
    }

    QCoro::Task<> unloadModel()
    {
        co_await toMainThread();
        const quint64 token = ++m_loadToken;
        auto release = releaseLoadedInstance(token);
        const bool current = co_await release;
        if (!current)
            co_return; // gone, or superseded
        setLoadedInstance(nullptr);
        setLoadingState(ModelLoadingState::idle());
    }

private:
    static QString describe(const std::exception_ptr &failure)
    {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            return errorMessage(e);
        } catch (...) {
            return QStringLiteral("Unknown error");
        }
    }

    // Hands the loaded instance, if any, to the loader's unload. False when a newer load
    // or unload began meanwhile, or the repository went.
    QCoro::Task<bool> releaseLoadedInstance(quint64 token)
    {
        if (!m_loadedInstance)
            co_return true;
        QPointer<ModelRepositoryBase> self(this);
        const std::shared_ptr<Loader> loader = m_loader;
        auto release = loader->unload(m_loadedInstance);
        co_await release;
        co_await toMainThread();
        co_return self && token == m_loadToken;
    }

    bool activeIsDownloaded() const
    {
        if (!activeModelId())
            return false;
        for (const Status &status : m_models) {
            if (status.spec.id == *activeModelId() && status.isDownloaded)
                return true;
        }
        return false;
    }

    void rebuildModels()
    {
        QList<Status> list;
        list.reserve(m_registry.availableModels().size());
        for (const Spec &spec : m_registry.availableModels()) {
            const bool active = activeModelId() && *activeModelId() == spec.id;
            list.append(Status{spec, m_downloader->isDownloaded(spec, baseDirectory()), active});
        }
        m_models = std::move(list);
        Q_EMIT modelsChanged();
    }

    void setLoadedInstance(std::shared_ptr<Instance> instance)
    {
        m_loadedInstance = std::move(instance);
        Q_EMIT loadedInstanceChanged();
    }

    Registry m_registry;
    std::shared_ptr<Downloader> m_downloader;
    std::shared_ptr<Loader> m_loader;
    QList<Status> m_models;
    std::shared_ptr<Instance> m_loadedInstance;
};

} // namespace quillmere
