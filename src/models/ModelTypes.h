#pragma once
// Values the model repositories publish: list rows, download progress, the download
// and loading states, and the repository's errors.
#include "models/ModelSpec.h"
#include "platform/AppError.h"

#include <QMetaType>
#include <QString>

namespace quillmere {

template <ModelSpecType Spec>
struct ModelStatus {
    Spec spec;
    bool isDownloaded = false;
    bool isActive = false;

    const QString &id() const { return spec.id; }
    bool operator==(const ModelStatus &) const = default;
};

struct DownloadProgress {
    double fractionCompleted = 0;
    quint64 downloadedBytes = 0;
    quint64 totalBytes = 0;

    bool operator==(const DownloadProgress &) const = default;
};

class ModelDownloadState {
public:
    enum class Kind { idle, downloading, failed };

    ModelDownloadState() = default;
    static ModelDownloadState idle() { return {}; }
    static ModelDownloadState downloading(QString modelId, DownloadProgress progress)
    {
        ModelDownloadState s;
        s.m_kind = Kind::downloading;
        s.m_modelId = std::move(modelId);
        s.m_progress = progress;
        return s;
    }
    // modelId: the model whose download failed (empty when unknown).
    static ModelDownloadState failed(QString message, QString modelId = {})
    {
        ModelDownloadState s;
        s.m_kind = Kind::failed;
        s.m_message = std::move(message);
        s.m_modelId = std::move(modelId);
        return s;
    }

    Kind kind() const { return m_kind; }
    bool isIdle() const { return m_kind == Kind::idle; }
    bool isDownloading() const { return m_kind == Kind::downloading; }
    bool isFailed() const { return m_kind == Kind::failed; }
    // downloading and failed
    const QString &modelId() const { return m_modelId; }
    const DownloadProgress &progress() const { return m_progress; }
    // failed only
    const QString &message() const { return m_message; }
    // Why this model's download failed; empty unless the last download was this model's and failed.
    QString failureOf(const QString &modelId) const { return isFailed() && m_modelId == modelId ? m_message : QString(); }

    // Log form: idle, downloading(modelId: "x", progress: ...), failed("...").
    QString description() const;

    bool operator==(const ModelDownloadState &) const = default;

private:
    Kind m_kind = Kind::idle;
    QString m_modelId;
    DownloadProgress m_progress;
    QString m_message;
};

class ModelLoadingState {
public:
    enum class Kind { idle, loading, loaded, failed };

    ModelLoadingState() = default;
    static ModelLoadingState idle() { return {}; }
    static ModelLoadingState loading() { return ModelLoadingState(Kind::loading); }
    static ModelLoadingState loaded() { return ModelLoadingState(Kind::loaded); }
    // modelId: the model that failed to load (empty when unknown).
    static ModelLoadingState failed(QString message, QString modelId = {})
    {
        ModelLoadingState s(Kind::failed);
        s.m_message = std::move(message);
        s.m_modelId = std::move(modelId);
        return s;
    }

    Kind kind() const { return m_kind; }
    bool isIdle() const { return m_kind == Kind::idle; }
    bool isLoading() const { return m_kind == Kind::loading; }
    bool isLoaded() const { return m_kind == Kind::loaded; }
    bool isFailed() const { return m_kind == Kind::failed; }
    const QString &message() const { return m_message; }
    // failed only
    const QString &modelId() const { return m_modelId; }
    // Why this model failed to load; empty unless the last load was this model's and failed.
    QString failureOf(const QString &modelId) const { return isFailed() && m_modelId == modelId ? m_message : QString(); }

    QString description() const;

    // The case and the message; the model id rides along.
    bool operator==(const ModelLoadingState &other) const
    {
        return m_kind == other.m_kind && m_message == other.m_message;
    }

private:
    explicit ModelLoadingState(Kind k) : m_kind(k) {}
    Kind m_kind = Kind::idle;
    QString m_message;
    QString m_modelId;
};

class ModelRepositoryError : public AppError {
public:
    enum class Case { modelNotFound, notDownloaded, downloadInProgress, cannotRemoveActiveModel };

    static ModelRepositoryError modelNotFound(QString id) { return {Case::modelNotFound, std::move(id)}; }
    static ModelRepositoryError notDownloaded(QString id) { return {Case::notDownloaded, std::move(id)}; }
    static ModelRepositoryError downloadInProgress() { return {Case::downloadInProgress, {}}; }
    static ModelRepositoryError cannotRemoveActiveModel() { return {Case::cannotRemoveActiveModel, {}}; }

    Case errorCase() const { return m_case; }
    const QString &modelId() const { return m_id; }
    QString message() const override;
    QString caseDescription() const override;

private:
    ModelRepositoryError(Case c, QString id) : m_case(c), m_id(std::move(id)) {}
    Case m_case;
    QString m_id;
};

} // namespace quillmere

Q_DECLARE_METATYPE(quillmere::DownloadProgress)
Q_DECLARE_METATYPE(quillmere::ModelDownloadState)
Q_DECLARE_METATYPE(quillmere::ModelLoadingState)
