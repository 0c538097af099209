/*
 * Builds speech recognition errors through one factory per kind and turns them into text. Each
 * factory fills only what its kind uses and leaves the rest empty; message() gives a readable
 * sentence and caseDescription() the kind's name with its payload. Both choose by m_kind, so a new
 * kind needs a branch in each.
 */
#include "providers/ASRService.h"

namespace quillmere {

ASRServiceError ASRServiceError::apiError(QString text, int httpStatus)
{
    ASRServiceError error(Kind::apiError, std::move(text), {});
    // Set after construction because the constructor does not take it. Neither text below includes
    // the status.
    error.m_httpStatus = httpStatus;
    return error;
}

ASRServiceError ASRServiceError::networkError(TransferError error)
{
    return ASRServiceError(Kind::networkError, {}, std::move(error));
}

ASRServiceError ASRServiceError::notConfigured()
{
    return ASRServiceError(Kind::notConfigured, {}, {});
}

ASRServiceError ASRServiceError::noModelLoaded()
{
    return ASRServiceError(Kind::noModelLoaded, {}, {});
}

ASRServiceError ASRServiceError::modelLoadFailed(QString message)
{
    return ASRServiceError(Kind::modelLoadFailed, std::move(message), {});
}

QString ASRServiceError::message() const
{
    switch (m_kind) {
    case Kind::apiError: return QStringLiteral("API error: ") + m_text;
    case Kind::networkError: return QStringLiteral("Network error: ") + m_transferError.description;
    case Kind::notConfigured: return QStringLiteral("ASR provider not configured");
    case Kind::noModelLoaded: return QStringLiteral("No transcription model loaded");
    case Kind::modelLoadFailed: return QStringLiteral("Speech model could not be loaded: ") + m_text;
    }
    // Reached only for a value outside the listed kinds; without a default label, compilers can
    // warn about a kind left out.
    return {};
}

QString ASRServiceError::caseDescription() const
{
    switch (m_kind) {
    case Kind::apiError: return QStringLiteral("apiError(") + debugQuoted(m_text) + QLatin1Char(')');
    case Kind::networkError:
        // The description goes in without debugQuoted, unlike the other payloads: "timed out"
        // gives networkError(timed out).
        return QStringLiteral("networkError(") + m_transferError.description + QLatin1Char(')');
    case Kind::notConfigured: return QStringLiteral("notConfigured");
    case Kind::noModelLoaded: return QStringLiteral("noModelLoaded");
    case Kind::modelLoadFailed: return QStringLiteral("modelLoadFailed(") + debugQuoted(m_text) + QLatin1Char(')');
    }
    return {};
}

} // namespace quillmere
