#pragma once
// What the models panes and local model sheets use of one model repository, whatever its
// model type, and a way to run work after a task without waiting for it. Main thread only.
#include "models/ModelRepository.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QCoro/QCoroTask>

#include <functional>

namespace quillmere {

struct LocalModelEntry {
    QString id;
    QString name;
    QString sizeText;
    bool isDownloaded = false;
    bool isActive = false;
};

struct LocalModelsAccess {
    ModelRepositoryBase *repository = nullptr; // change signals and the two states
    std::function<QList<LocalModelEntry>()> models;
    std::function<void(const QString &)> select;
    std::function<QCoro::Task<>()> loadActiveModel;
    std::function<QCoro::Task<>()> unloadModel;
    std::function<QCoro::Task<>(QString)> download;
    std::function<void(const QString &)> remove; // throws the repository's errors
    std::function<void()> lookAtDisk;            // finds what was added or deleted on disk meanwhile
};

template <typename Repository>
LocalModelsAccess localModelsAccess(Repository &repository)
{
    LocalModelsAccess access;
    access.repository = &repository;
    access.models = [&repository] {
        QList<LocalModelEntry> entries;
        for (const auto &status : repository.models())
            entries.append({status.spec.id, status.spec.name, status.spec.formattedSize(), status.isDownloaded,
                            status.isActive});
        return entries;
    };
    access.select = [&repository](const QString &id) { repository.selectModel(id); };
    access.loadActiveModel = [&repository] { return repository.loadActiveModel(); };
    access.unloadModel = [&repository] { return repository.unloadModel(); };
    access.download = [&repository](QString id) { return repository.download(std::move(id)); };
    access.remove = [&repository](const QString &id) { repository.deleteModel(id); };
    access.lookAtDisk = [&repository] { repository.refresh(); };
    return access;
}

// Awaits the task, then runs then() when guard still exists. A failure of the task goes to
// failed (when guard still exists) with its message; without failed it is logged as
// "[Models] " and the message. Returns at once; nothing needs to keep the returned task.
QCoro::Task<> runThen(QCoro::Task<> task, QPointer<QObject> guard, std::function<void()> then,
                      std::function<void(const QString &message)> failed = {});

} // namespace quillmere
