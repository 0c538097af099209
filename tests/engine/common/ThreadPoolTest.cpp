#include "engine/common/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

using engine::ThreadPool;

TEST(ThreadPool, CoversEveryIndexOnce)
{
    ThreadPool pool(3);
    for (int64_t n : {1, 2, 7, 100, 1001}) {
        std::vector<std::atomic<int>> hits(n);
        pool.parallelFor(n, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i)
                hits[i].fetch_add(1);
        });
        for (int64_t i = 0; i < n; ++i)
            ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
    }
}

// Three callers at once, each limited to two threads, on a pool of four workers: no job runs
// on more than two threads at a time (its caller and one worker), so together they never use
// more than six of the seven threads that exist.
TEST(ThreadPool, ConcurrentCallersShareWorkersAndRespectLimit)
{
    ThreadPool pool(4);
    constexpr int kCallers = 3, kLimit = 2;
    struct Concurrency {
        std::atomic<int> now{0}, most{0};
        void enter()
        {
            const int n = now.fetch_add(1) + 1;
            int prev = most.load();
            while (n > prev && !most.compare_exchange_weak(prev, n)) {}
        }
        void leave() { now.fetch_sub(1); }
    };
    Concurrency perJob[kCallers], all;
    std::atomic<int64_t> total[kCallers] = {};
    std::latch start(kCallers);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            start.arrive_and_wait();
            pool.parallelFor(
                500,
                [&](int64_t b, int64_t e) {
                    perJob[c].enter();
                    all.enter();
                    // Long enough for idle workers to pile into the job if the limit let them.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    total[c].fetch_add(e - b);
                    all.leave();
                    perJob[c].leave();
                },
                kLimit);
        });
    for (auto &t : callers)
        t.join();
    for (int c = 0; c < kCallers; ++c) {
        EXPECT_EQ(total[c].load(), 500) << "caller " << c;
        EXPECT_LE(perJob[c].most.load(), kLimit) << "caller " << c;
    }
    EXPECT_LE(all.most.load(), kCallers * kLimit);
}

// Many short jobs from several callers at once, as a forward pass issues them: every job's
// indices run exactly once, however the workers' entries into jobs and the callers' returns
// interleave with the next jobs.
TEST(ThreadPool, ShortJobsInARowFromConcurrentCallersRunEachIndexOnce)
{
    ThreadPool pool(5);
    constexpr int kCallers = 3, kJobs = 3000, kN = 24;
    std::atomic<int> faults{0};
    std::latch start(kCallers);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            start.arrive_and_wait();
            for (int j = 0; j < kJobs; ++j) {
                std::atomic<int> hits[kN] = {};
                pool.parallelFor(kN, [&](int64_t b, int64_t e) {
                    for (int64_t i = b; i < e; ++i)
                        hits[i].fetch_add(1);
                }, c == 0 ? 0 : 3);
                for (auto &h : hits)
                    if (h.load() != 1)
                        faults.fetch_add(1);
            }
        });
    for (auto &t : callers)
        t.join();
    EXPECT_EQ(faults.load(), 0);
}

TEST(ThreadPool, RethrowsAfterDraining)
{
    ThreadPool pool(2);
    std::atomic<int64_t> seen{0};
    EXPECT_THROW(pool.parallelFor(64, [&](int64_t b, int64_t e) {
        seen.fetch_add(e - b);
        if (b == 0)
            throw std::runtime_error("boom");
    }), std::runtime_error);
    EXPECT_EQ(seen.load(), 64);
}
