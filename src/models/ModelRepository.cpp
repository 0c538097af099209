#include "models/ModelRepository.h"

#include <QMetaObject>

namespace quillmere {

ModelRepositoryBase::ModelRepositoryBase(QString baseDirectory, std::shared_ptr<ModelPersistence> persistence,
                                         QString persistenceKey, QObject *parent)
    : QObject(parent)
    , m_baseDirectory(std::move(baseDirectory))
    , m_persistence(std::move(persistence))
    , m_persistenceKey(std::move(persistenceKey))
{
}

void ModelRepositoryBase::setActiveModelId(const std::optional<QString> &id)
{
    const bool changed = id != m_activeModelId;
    m_activeModelId = id;
    m_persistence->save(m_activeModelId, m_persistenceKey);
    if (changed)
        Q_EMIT activeModelIdChanged();
}

void ModelRepositoryBase::setDownloadState(const ModelDownloadState &state)
{
    if (state == m_downloadState)
        return;
    m_downloadState = state;
    Q_EMIT downloadStateChanged();
}

void ModelRepositoryBase::setLoadingState(const ModelLoadingState &state)
{
    const bool same = state == m_loadingState;
    m_loadingState = state;
    if (!same)
        Q_EMIT loadingStateChanged();
}

void ModelRepositoryBase::applyDownloadProgress(quint64 token, const QString &modelId, DownloadProgress progress)
{
    if (token != m_downloadToken || !m_downloadState.isDownloading())
        return;
    setDownloadState(ModelDownloadState::downloading(modelId, progress));
}

void ModelRepositoryBase::publishDownloadProgress(QPointer<ModelRepositoryBase> repository, quint64 token,
                                                  QString modelId, DownloadProgress progress)
{
    auto *app = QCoreApplication::instance();
    if (!app)
        return;
    // A report made on the main thread applies at once, so it is never overtaken by the
    // end of its own download; from elsewhere it travels as a main-thread task. The weak
    // reference is only looked at on the main thread.
    if (QThread::currentThread() == app->thread()) {
        if (repository)
            repository->applyDownloadProgress(token, modelId, progress);
        return;
    }
    QMetaObject::invokeMethod(
        app,
        [repository = std::move(repository), token, modelId = std::move(modelId), progress] {
            if (repository)
                repository->applyDownloadProgress(token, modelId, progress);
        },
        Qt::QueuedConnection);
}

} // namespace quillmere
