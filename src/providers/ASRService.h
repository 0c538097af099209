#pragma once
// Speech-to-text services: samples (mono, 16000 Hz, nominally -1..1) in, text out.
#include "platform/AppError.h"
#include "providers/VendorRequest.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <vector>

namespace quillmere {

class ASRServiceError : public AppError {
public:
    enum class Kind { apiError, networkError, notConfigured, noModelLoaded, modelLoadFailed };

    // httpStatus: the status of the answer that the text tells of, 0 for none.
    static ASRServiceError apiError(QString text, int httpStatus = 0);
    static ASRServiceError networkError(TransferError error);
    static ASRServiceError notConfigured();
    static ASRServiceError noModelLoaded();
    // The on-device model's last load failed; the loader's message.
    static ASRServiceError modelLoadFailed(QString message);

    Kind kind() const { return m_kind; }
    // The apiError text, or the modelLoadFailed message.
    const QString &text() const { return m_text; }
    // The networkError's underlying transfer error.
    const TransferError &transferError() const { return m_transferError; }
    // The HTTP status an apiError tells of; 0 when it tells of none.
    int httpStatus() const { return m_httpStatus; }

    QString message() const override;
    QString caseDescription() const override;

private:
    ASRServiceError(Kind kind, QString text, TransferError error)
        : m_kind(kind), m_text(std::move(text)), m_transferError(std::move(error)) {}

    Kind m_kind;
    QString m_text;
    TransferError m_transferError;
    int m_httpStatus = 0;
};

class ASRService {
public:
    virtual ~ASRService() = default;

    // The returned task does not need the service object to outlive it.
    virtual QCoro::Task<QString> transcribe(std::vector<float> samples) = 0;
};

} // namespace quillmere
