#pragma once
// Runs blocking work (engine creation, inference, encoding an upload) on the worker threads
// and awaits it; an exception thrown by the work reaches the awaiting coroutine unchanged.
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace quillmere {

namespace detail {

template <typename T>
struct WorkOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};

// Awaits a future and resumes from the awaiting thread's event loop, also where the work was
// done before the await: the code that started the coroutine, after that call, always runs
// before the lines after the await (no answer lands inside a caller that is still setting up,
// and is then overwritten by it).
template <typename T>
struct LaterAnswer {
    QFuture<T> future;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting)
    {
        auto *watcher = new QFutureWatcher<T>;
        QObject::connect(
            watcher, &QFutureWatcherBase::finished, watcher,
            [watcher, awaiting] {
                watcher->deleteLater();
                awaiting.resume();
            },
            Qt::QueuedConnection);
        watcher->setFuture(future);
    }
    T await_resume() { return future.result(); }
};

} // namespace detail

// The future's result, always through the event loop (see LaterAnswer).
template <typename T>
detail::LaterAnswer<T> answerOf(QFuture<T> future)
{
    return {std::move(future)};
}

template <typename F>
QCoro::Task<std::invoke_result_t<F>> runInWorker(F work)
{
    using T = std::invoke_result_t<F>;
    auto future = QtConcurrent::run([work = std::move(work)]() mutable {
        auto outcome = std::make_shared<detail::WorkOutcome<T>>();
        try {
            outcome->value.emplace(work());
        } catch (...) {
            outcome->error = std::current_exception();
        }
        return outcome;
    });
    std::shared_ptr<detail::WorkOutcome<T>> outcome = co_await answerOf(std::move(future));
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    co_return std::move(*outcome->value);
}

} // namespace quillmere
