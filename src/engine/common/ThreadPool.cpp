#include "engine/common/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QM_PAUSE() _mm_pause()
#else
#define QM_PAUSE() std::this_thread::yield()
#endif

namespace engine {

namespace {

// Idle workers spin this long for the next job before they sleep: a model's forward pass
// is hundreds of short jobs in a row, and waking a sleeping thread costs more than most.
constexpr auto kSpin = std::chrono::microseconds(2000);

struct Job {
    int64_t n = 0;
    int64_t chunk = 1;
    int64_t chunks = 0;
    const std::function<void(int64_t, int64_t)> *fn = nullptr;
    int maxWorkers = 0; // pool workers allowed besides the caller
    std::atomic<int64_t> nextChunk{0};
    std::atomic<int> workers{0};
    std::atomic<int64_t> done{0};
    std::exception_ptr error; // guarded by the pool mutex

    // Claims and runs chunks until none is left.
    void work(std::mutex &m)
    {
        int64_t ran = 0;
        for (;;) {
            const int64_t c = nextChunk.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks)
                break;
            const int64_t begin = c * chunk;
            const int64_t end = std::min(n, begin + chunk);
            try {
                (*fn)(begin, end);
            } catch (...) {
                std::lock_guard lock(m);
                if (!error)
                    error = std::current_exception();
            }
            ++ran;
        }
        if (ran)
            done.fetch_add(ran, std::memory_order_acq_rel);
    }
};

} // namespace

struct ThreadPool::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> queue;
    std::vector<std::thread> threads;
    std::atomic<uint64_t> epoch{0}; // bumped whenever a job is queued
    std::atomic<int> sleepers{0};
    std::atomic<int> spinning{0};
    std::atomic<int> wanted{0}; // workers the latest job may use: only that many keep spinning
    std::atomic<std::shared_ptr<Job>> latest; // the newest job, taken without the mutex
    std::atomic<bool> stopping{false};
    std::atomic<int> queued{0}; // jobs in the queue (changed with the mutex held)

    // A queued job that still has chunks and room for this worker (mutex held). A job limited
    // to m workers is served by workers 0..m-1 only, so the same threads keep spinning for it.
    std::shared_ptr<Job> claim(int index)
    {
        for (auto it = queue.begin(); it != queue.end();) {
            Job &j = **it;
            if (j.nextChunk.load(std::memory_order_relaxed) >= j.chunks) {
                it = queue.erase(it);
                queued.store(int(queue.size()), std::memory_order_relaxed);
                continue;
            }
            if (enter(j, index))
                return *it;
            ++it;
        }
        return nullptr;
    }

    static bool enter(Job &j, int index)
    {
        return index < j.maxWorkers && j.nextChunk.load(std::memory_order_relaxed) < j.chunks &&
               j.workers.fetch_add(1, std::memory_order_relaxed) < j.maxWorkers;
    }

    void workerLoop(int index)
    {
        for (;;) {
            if (stopping.load(std::memory_order_acquire))
                return;
            // The epoch first: a job queued after this read bumps it again, so none is missed.
            uint64_t seen = epoch.load(std::memory_order_acquire);
            std::shared_ptr<Job> job = latest.load(std::memory_order_acquire);
            if (job && enter(*job, index)) {
                job->work(mutex);
                continue;
            }
            // Other callers' jobs wait in the queue only when several run at once; one caller's
            // jobs come one after the other through `latest` and need no mutex here.
            const int others = job ? 1 : 0;
            job.reset();
            if (queued.load(std::memory_order_acquire) > others) {
                std::lock_guard lock(mutex);
                job = claim(index);
                seen = epoch.load(std::memory_order_acquire);
            }
            if (job) {
                job->work(mutex);
                continue;
            }
            // Spin for a new job, then sleep until one is queued. Workers the latest job
            // had no room for sleep at once: spinning would only take cores from others.
            const auto until = std::chrono::steady_clock::now() +
                               (index < wanted.load(std::memory_order_relaxed) ? kSpin : std::chrono::microseconds(0));
            bool changed = false;
            spinning.fetch_add(1, std::memory_order_acq_rel);
            for (int k = 0;; ++k) {
                if (epoch.load(std::memory_order_acquire) != seen) {
                    changed = true;
                    break;
                }
                QM_PAUSE();
                if ((k & 1023) == 1023) {
                    // Let a preempted thread that holds a chunk run on a busy machine.
                    std::this_thread::yield();
                    if (std::chrono::steady_clock::now() > until)
                        break;
                }
            }
            spinning.fetch_sub(1, std::memory_order_acq_rel);
            if (changed)
                continue;
            std::unique_lock lock(mutex);
            sleepers.fetch_add(1, std::memory_order_acq_rel);
            wake.wait(lock, [&] { return stopping.load() || epoch.load(std::memory_order_acquire) != seen; });
            sleepers.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
};

namespace {

// The processors this process may run on (taskset, a container's CPU set), else all of them.
int usableProcessors()
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace

ThreadPool &ThreadPool::shared()
{
    static ThreadPool pool(usableProcessors() - 1);
    return pool;
}

ThreadPool::ThreadPool(int workers)
    : m_impl(new Impl)
{
    for (int i = 0; i < std::max(0, workers); ++i)
        m_impl->threads.emplace_back([this, i] { m_impl->workerLoop(i); });
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping.store(true);
        m_impl->epoch.fetch_add(1, std::memory_order_acq_rel);
    }
    m_impl->wake.notify_all();
    for (auto &t : m_impl->threads)
        t.join();
    delete m_impl;
}

int ThreadPool::size() const
{
    return static_cast<int>(m_impl->threads.size()) + 1;
}

void ThreadPool::parallelFor(int64_t n, const std::function<void(int64_t, int64_t)> &fn, int maxThreads)
{
    if (n <= 0)
        return;
    const int threads = maxThreads > 0 ? std::min(maxThreads, size()) : size();
    if (threads <= 1 || n == 1) {
        fn(0, n);
        return;
    }
    auto job = std::make_shared<Job>();
    job->n = n;
    const int64_t target = std::min<int64_t>(n, int64_t(threads) * 4);
    job->chunk = (n + target - 1) / target;
    job->chunks = (n + job->chunk - 1) / job->chunk;
    job->fn = &fn;
    job->maxWorkers = threads - 1;
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->queue.push_back(job);
        m_impl->queued.store(int(m_impl->queue.size()), std::memory_order_relaxed);
        m_impl->wanted.store(job->maxWorkers, std::memory_order_relaxed);
        m_impl->latest.store(job, std::memory_order_release);
        m_impl->epoch.fetch_add(1, std::memory_order_acq_rel);
    }
    // Spinning workers see the job by themselves; wake sleepers only when they are too few.
    if (m_impl->sleepers.load(std::memory_order_acquire) > 0 &&
        m_impl->spinning.load(std::memory_order_acquire) < job->maxWorkers)
        m_impl->wake.notify_all();
    job->work(m_impl->mutex);
    // The last chunks run on other threads: they are short, so wait by spinning.
    for (int k = 0; job->done.load(std::memory_order_acquire) < job->chunks; ++k) {
        if (k < 2048)
            QM_PAUSE();
        else
            std::this_thread::yield();
    }
    bool someWaiting;
    {
        std::shared_ptr<Job> mine = job;
        m_impl->latest.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel);
        std::lock_guard lock(m_impl->mutex);
        std::erase(m_impl->queue, job);
        m_impl->queued.store(int(m_impl->queue.size()), std::memory_order_relaxed);
        someWaiting = !m_impl->queue.empty();
        if (someWaiting) // workers held back by this job's limit may take the others now
            m_impl->epoch.fetch_add(1, std::memory_order_acq_rel);
    }
    if (someWaiting && m_impl->sleepers.load(std::memory_order_acquire) > 0)
        m_impl->wake.notify_all();
    if (job->error)
        std::rethrow_exception(job->error);
}

} // namespace engine
