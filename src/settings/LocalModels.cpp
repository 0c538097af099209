/*
 * Awaits a task and turns any exception into a message, so that nothing thrown by the task reaches
 * the caller.
 */
#include "settings/LocalModels.h"

#include "platform/AppError.h"
#include "platform/Log.h"

#include <exception>
#include <optional>

namespace quillmere {

QCoro::Task<> runThen(QCoro::Task<> task, QPointer<QObject> guard, std::function<void()> then,
                      std::function<void(const QString &message)> failed)
{
    std::optional<QString> failure;
    try {
        co_await task;
    } catch (const std::exception &error) {
        failure = errorMessage(error);
    } catch (...) {
        failure = QStringLiteral("Unknown error");
    }
    if (failure) {
        if (!failed)
            logLine(QStringLiteral("[Models] ") + loggedText(*failure));
        else if (guard)
            failed(*failure);
    }
    // Also runs after a failure, so callers can clear a busy flag here whatever the outcome.
    if (guard && then)
        then();
}

} // namespace quillmere
