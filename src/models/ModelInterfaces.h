#pragma once
// What a model repository reaches through: the disk side of the models (downloader),
// the memory side (loader) and where the active id is remembered (persistence).
#include "models/ModelSpec.h"
#include "platform/UserDefaults.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quillmere {

// (completed bytes, total bytes, fraction completed); may be called on any thread.
using DownloadProgressCallback = std::function<void(quint64 completed, quint64 total, double fraction)>;

template <ModelSpecType Spec>
class ModelDownloader {
public:
    virtual ~ModelDownloader() = default;
    // Fetches the model's files below baseDirectory; returns the model's folder.
    virtual QCoro::Task<QString> download(Spec spec, QString baseDirectory, DownloadProgressCallback progress) = 0;
    // True when anything exists at the model's folder.
    virtual bool isDownloaded(const Spec &spec, const QString &baseDirectory) const = 0;
    // The model's folder; touches no file.
    virtual QString localPath(const Spec &spec, const QString &baseDirectory) const = 0;
    // Removes the model's folder when it exists (throws on a removal failure).
    virtual void remove(const Spec &spec, const QString &baseDirectory) = 0;
    // Puts right what an interrupted download of the model left below baseDirectory (run
    // when a repository starts). Never fails; nothing to do by default.
    virtual void removeInterruptedDownload(const Spec &, const QString &) {}
};

template <ModelSpecType Spec, typename Instance>
class ModelLoader {
public:
    virtual ~ModelLoader() = default;
    virtual QCoro::Task<std::shared_ptr<Instance>> load(Spec spec, QString folder) = 0;
    // Called with the instance the repository is about to let go of.
    virtual QCoro::Task<> unload(std::shared_ptr<Instance> instance) = 0;
};

class ModelPersistence {
public:
    virtual ~ModelPersistence() = default;
    // Stores the id under the key, or removes the key for none.
    virtual void save(const std::optional<QString> &id, const QString &key) = 0;
    virtual std::optional<QString> load(const QString &key) const = 0;
};

class UserDefaultsModelPersistence final : public ModelPersistence {
public:
    explicit UserDefaultsModelPersistence(UserDefaults defaults) : m_defaults(std::move(defaults)) {}
    void save(const std::optional<QString> &id, const QString &key) override;
    std::optional<QString> load(const QString &key) const override;
    const UserDefaults &defaults() const { return m_defaults; }

private:
    UserDefaults m_defaults;
};

} // namespace quillmere
