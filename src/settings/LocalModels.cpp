#include "settings/LocalModels.h"

namespace quillmere {

QCoro::Task<> runThen(QCoro::Task<> task, QPointer<QObject> guard, std::function<void()> then)
{
    try {
        co_await task;
    } catch (...) {
        // The repository's own states carry the failure.
    }
    if (guard && then)
        then();
}

} // namespace quillmere
