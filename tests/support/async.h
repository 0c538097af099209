#pragma once
// Helpers for driving QCoro tasks to completion from a plain test body.
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <stdexcept>

namespace quillmere::test {

// Every deadline of the tests' waits is stretched by QUILLMERE_TEST_TIME_SCALE (a factor of at
// least 1, default 1) on machines slower than the tests were tuned on. A deadline only bounds
// a wait on a state; it never paces a test.
inline double timeScale()
{
    static const double scale = [] {
        const char *text = std::getenv("QUILLMERE_TEST_TIME_SCALE");
        const double value = text ? std::atof(text) : 1.0;
        return value > 1.0 ? value : 1.0;
    }();
    return scale;
}

// A bound already stretched by the time scale, for Qt's own waits (QTest, QTRY_*, QProcess).
// It is a type of its own so that it cannot be handed to runTask or waitUntil, which stretch
// the bound they get.
struct ScaledLimit {
    std::chrono::milliseconds value;
    int ms() const { return static_cast<int>(value.count()); }
};

static_assert(!std::is_convertible_v<ScaledLimit, std::chrono::milliseconds>,
              "a stretched bound handed to runTask or waitUntil would be stretched twice");

inline ScaledLimit scaled(std::chrono::milliseconds limit)
{
    return {std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * timeScale()))};
}

// The bound for a window, a process or a server to come up on a slow, loaded machine (before
// the time scale).
inline constexpr std::chrono::milliseconds startLimit = std::chrono::seconds(60);

// Runs the event loop until the task has finished, then returns its value.
// Fails (throws) after the given time so a hung task cannot hang the suite.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    QEventLoop loop;
    bool done = false;
    std::optional<std::string> error;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(scaled(limit).value);
    auto onError = [&](const std::exception &e) { error = e.what(); done = true; loop.quit(); };
    if constexpr (std::is_void_v<T>) {
        auto chained = task.then([&] { done = true; loop.quit(); }, onError);
        if (!done)
            loop.exec();
        if (!done)
            throw std::runtime_error("task did not finish in time");
        if (error)
            throw std::runtime_error("task threw: " + *error);
    } else {
        std::optional<T> result;
        auto chained = task.then([&](T value) { result.emplace(std::move(value)); done = true; loop.quit(); }, onError);
        if (!done)
            loop.exec();
        if (!done)
            throw std::runtime_error("task did not finish in time");
        if (error)
            throw std::runtime_error("task threw: " + *error);
        return std::move(*result);
    }
}

// Spins the event loop until pred() holds or the limit passes; returns pred().
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    QEventLoop loop;
    QTimer poll;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] { if (pred()) loop.quit(); });
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(5);
    deadline.start(scaled(limit).value);
    if (!pred())
        loop.exec();
    return pred();
}

} // namespace quillmere::test
