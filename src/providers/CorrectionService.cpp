/*
 * Corrects a text with either the on-device model or a remote chat client. Both correct() members
 * are plain functions that settle the blank case first and then hand a coroutine what it needs, so
 * the task they return does not hold the service itself.
 */
#include "providers/CorrectionService.h"

#include "models/LLMModel.h"

namespace quillmere {

namespace {

// Nothing to correct: empty, or only white space and line breaks (silence, a quick tap).
// A model asked about it invents text, so it is never asked.
bool isBlank(const QString &text)
{
    return text.trimmed().isEmpty();
}

QCoro::Task<QString> unchanged(QString text)
{
    co_return text;
}

// The shared pointer in the coroutine frame keeps the model alive until the correction ends, even
// if the service is gone by then.
QCoro::Task<QString> correctLocally(std::shared_ptr<LoadedLLMModel> corrector, QString text)
{
    auto correction = corrector->correct(std::move(text));
    QString corrected = co_await correction;
    co_return corrected;
}

QCoro::Task<QString> correctRemotely(QCoro::Task<QString> completion)
{
    const QString completed = co_await completion;
    const QString reply = completed.trimmed();
    // Tested after trimming, so a reply of nothing but line breaks fails too.
    if (reply.isEmpty())
        throw CorrectionServiceError::emptyReply();
    co_return reply;
}

} // namespace

QCoro::Task<QString> LocalCorrectionService::correct(QString text)
{
    if (isBlank(text))
        return unchanged(std::move(text));
    return correctLocally(m_corrector, std::move(text));
}

QString CorrectionServiceError::message() const
{
    return QStringLiteral("The correction service returned an empty reply");
}

QString CorrectionServiceError::caseDescription() const
{
    return QStringLiteral("emptyReply");
}

QString RemoteCorrectionService::prompt(const QString &text)
{
    // The text is joined with +, not arg(), so a "%1" in it stays as it is.
    return QStringLiteral("Fix any grammar, spelling, and punctuation errors in the following text.\n"
                          "Return only the corrected text without explanations.\n\nText: ")
           + text + QStringLiteral("\n\nCorrected:");
}

QCoro::Task<QString> RemoteCorrectionService::correct(QString text)
{
    if (isBlank(text))
        return unchanged(std::move(text));
    return correctRemotely(m_llmService->complete(prompt(text)));
}

} // namespace quillmere
