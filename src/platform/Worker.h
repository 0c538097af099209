#pragma once
// Runs blocking work (engine creation, inference, encoding an upload) on the worker threads
// and awaits it; an exception thrown by the work reaches the awaiting coroutine unchanged.
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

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

} // namespace detail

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
    std::shared_ptr<detail::WorkOutcome<T>> outcome = co_await future;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    co_return std::move(*outcome->value);
}

} // namespace quillmere
