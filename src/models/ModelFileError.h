#pragma once
// File-system and model-file failures of the on-device models.
#include "platform/AppError.h"

#include <QString>

namespace quillmere {

class ModelFileError : public AppError {
public:
    enum class Case { cannotCreateFolder, cannotRemove, cannotWrite, noModelFile, changedOnDisk };

    // reason: what the system said, e.g. "Not a directory" or "No space left on device";
    // may be empty.
    static ModelFileError cannotCreateFolder(QString path, QString reason = {})
    {
        return {Case::cannotCreateFolder, std::move(path), std::move(reason)};
    }
    static ModelFileError cannotRemove(QString path) { return {Case::cannotRemove, std::move(path)}; }
    static ModelFileError cannotWrite(QString path, QString reason = {})
    {
        return {Case::cannotWrite, std::move(path), std::move(reason)};
    }
    // A correction model folder that holds no .gguf file.
    static ModelFileError noModelFile(QString folder) { return {Case::noModelFile, std::move(folder)}; }
    // A loaded model's file that changed on disk and could not be opened again; reason:
    // why (empty when it could not be opened at all).
    static ModelFileError changedOnDisk(QString path, QString reason = {})
    {
        return {Case::changedOnDisk, std::move(path), std::move(reason)};
    }

    Case errorCase() const { return m_case; }
    const QString &path() const { return m_path; }
    const QString &reason() const { return m_reason; }
    QString message() const override;
    QString caseDescription() const override;

private:
    // ": " and the reason, or nothing.
    QString withReason() const;
    // "<reason>: <action, lower-cased> <path>", or "<action><path>" without a reason.
    QString causeFirst(const QString &action) const;
    ModelFileError(Case c, QString path, QString reason = {})
        : m_case(c), m_path(std::move(path)), m_reason(std::move(reason)) {}
    Case m_case;
    QString m_path;
    QString m_reason;
};

} // namespace quillmere
