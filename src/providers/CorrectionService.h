#pragma once
// Correction services: a transcribed text in, the corrected text out.
#include "platform/AppError.h"
#include "providers/RemoteLLMService.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>

namespace quillmere {

class LoadedLLMModel;

class CorrectionService {
public:
    virtual ~CorrectionService() = default;

    // The returned task does not need the service object to outlive it.
    virtual QCoro::Task<QString> correct(QString text) = 0;
};

// The on-device chat model; its answer and its errors pass through unchanged. A blank text
// (empty, or only white space) comes back unchanged without asking the model.
class LocalCorrectionService final : public CorrectionService {
public:
    explicit LocalCorrectionService(std::shared_ptr<LoadedLLMModel> corrector)
        : m_corrector(std::move(corrector)) {}

    const std::shared_ptr<LoadedLLMModel> &corrector() const { return m_corrector; }
    QCoro::Task<QString> correct(QString text) override;

private:
    std::shared_ptr<LoadedLLMModel> m_corrector;
};

// A failed remote correction that the chat client itself did not report.
class CorrectionServiceError : public AppError {
public:
    enum class Kind { emptyReply };

    static CorrectionServiceError emptyReply() { return CorrectionServiceError(Kind::emptyReply); }

    Kind kind() const { return m_kind; }
    QString message() const override;
    QString caseDescription() const override;

private:
    explicit CorrectionServiceError(Kind kind) : m_kind(kind) {}
    Kind m_kind;
};

// A remote chat client with the correction prompt.
class RemoteCorrectionService final : public CorrectionService {
public:
    explicit RemoteCorrectionService(std::unique_ptr<RemoteLLMService> llmService)
        : m_llmService(std::move(llmService)) {}

    // The instruction, the text, then "\n\nCorrected:".
    static QString prompt(const QString &text);

    RemoteLLMService &llmService() const { return *m_llmService; }

    // The reply trimmed at both ends. Client errors pass through unchanged; an empty reply
    // fails with CorrectionServiceError::emptyReply, so that the caller keeps the raw text.
    // A blank text comes back unchanged without a request.
    QCoro::Task<QString> correct(QString text) override;

private:
    std::unique_ptr<RemoteLLMService> m_llmService;
};

} // namespace quillmere
