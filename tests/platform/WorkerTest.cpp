// Work done off the main thread and awaited: its answer comes through the event loop, after the
// code that started the coroutine has gone on, however quickly the work was done; an exception
// of the work reaches the coroutine that awaits it.
#include "platform/Worker.h"
#include "support/async.h"

#include <QtConcurrent/QtConcurrentRun>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace quillmere;
using namespace quillmere::test;

namespace {

QCoro::Task<> noteAnswer(QFuture<int> future, std::vector<std::string> &order)
{
    const int answer = co_await answerOf(std::move(future));
    order.push_back("answer " + std::to_string(answer));
}

} // namespace

// A caller that marks "reading" after starting the read must never see the answer land before
// its mark, and then overwrite it: the answer comes last even where the work was already done.
TEST(Worker, AnAnswerReadyBeforeTheAwaitComesAfterTheCallersNextLines)
{
    std::vector<std::string> order;
    QFuture<int> done = QtConcurrent::run([] { return 7; });
    done.waitForFinished();
    auto task = noteAnswer(done, order);
    order.push_back("caller goes on");
    ASSERT_TRUE(waitUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"caller goes on", "answer 7"}));
}

TEST(Worker, TheWorksValueAndExceptionReachTheAwaitingCoroutine)
{
    EXPECT_EQ(runTask(runInWorker([] { return std::string("heard"); })), "heard");
    auto catching = []() -> QCoro::Task<std::string> {
        try {
            co_await runInWorker([]() -> int { throw std::runtime_error("no sound server"); });
        } catch (const std::runtime_error &error) {
            co_return error.what();
        }
        co_return "no exception";
    };
    EXPECT_EQ(runTask(catching()), "no sound server");
}
