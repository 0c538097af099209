#include "engine/common/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <exception>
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

// Jobs live in a fixed set of slots that the pool owns and reuses: publishing one allocates
// nothing and takes no lock. A slot's state word holds the number of its current use (so a
// worker holding a stale view of it cannot enter a later job), a closed bit, and how many
// workers are inside.
constexpr int kSlots = 64;
constexpr uint64_t kInsideMask = (uint64_t(1) << 23) - 1;
constexpr uint64_t kClosed = uint64_t(1) << 23;
constexpr int kUseShift = 24;

struct Job {
    // Read by every worker that looks for work; written when the slot is taken.
    alignas(64) std::atomic<uint64_t> state{kClosed};
    std::atomic<int> maxWorkers{0}; // pool workers allowed besides the caller
    std::atomic<int64_t> chunks{0};
    int64_t n = 0;
    int64_t chunk = 1;
    const std::function<void(int64_t, int64_t)> *fn = nullptr;
    std::exception_ptr error; // guarded by the pool mutex
    // Each counter on a line of its own: every thread of the job changes them.
    alignas(64) std::atomic<int64_t> nextChunk{0};
    alignas(64) std::atomic<int64_t> done{0};

    // Claims and runs chunks until none is left.
    void work(std::mutex &m)
    {
        int64_t ran = 0;
        for (;;) {
            const int64_t c = nextChunk.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks.load(std::memory_order_relaxed))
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
    std::vector<std::thread> threads;
    Job slots[kSlots];
    alignas(64) std::atomic<uint64_t> busy{0}; // bit s: slot s holds a job or a worker still inside one
    alignas(64) std::atomic<uint64_t> epoch{0}; // bumped whenever a job is published
    std::atomic<int> sleepers{0};
    std::atomic<int> spinning{0};
    std::atomic<int> wanted{0}; // workers the latest job may use: only that many keep spinning
    std::atomic<bool> stopping{false};

    void release(int slot) { busy.fetch_and(~(uint64_t(1) << slot), std::memory_order_acq_rel); }

    // Enters the job in `slot` if it is open, has chunks left and room for worker `index`.
    // A job limited to m workers is served by workers 0..m-1 only, so the same threads keep
    // spinning for it.
    bool enter(int slot, int index)
    {
        Job &j = slots[slot];
        uint64_t s = j.state.load(std::memory_order_acquire);
        for (;;) {
            if (s & kClosed)
                return false;
            const int most = j.maxWorkers.load(std::memory_order_relaxed);
            if (index >= most || int(s & kInsideMask) >= most ||
                j.nextChunk.load(std::memory_order_relaxed) >= j.chunks.load(std::memory_order_relaxed))
                return false;
            if (j.state.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire))
                return true;
        }
    }

    // After enter(): the last one out of a closed job frees its slot.
    void leave(int slot)
    {
        const uint64_t s = slots[slot].state.fetch_sub(1, std::memory_order_acq_rel);
        if ((s & (kClosed | kInsideMask)) == (kClosed | 1))
            release(slot);
    }

    // Runs chunks of some published job; false when none had any for this worker.
    bool serve(int index)
    {
        for (uint64_t b = busy.load(std::memory_order_acquire); b; b &= b - 1) {
            const int slot = std::countr_zero(b);
            if (enter(slot, index)) {
                slots[slot].work(mutex);
                leave(slot);
                return true;
            }
        }
        return false;
    }

    void workerLoop(int index)
    {
        for (;;) {
            if (stopping.load(std::memory_order_acquire))
                return;
            // The epoch first: a job published after this read bumps it again, so none is missed.
            const uint64_t seen = epoch.load(std::memory_order_seq_cst);
            if (serve(index))
                continue;
            // Spin for a new job, then sleep until one is published. Workers the latest job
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
            sleepers.fetch_add(1, std::memory_order_seq_cst);
            wake.wait(lock, [&] { return stopping.load() || epoch.load(std::memory_order_seq_cst) != seen; });
            sleepers.fetch_sub(1, std::memory_order_acq_rel);
        }
    }

    // A free slot, taken; -1 when every slot is in use.
    int take()
    {
        uint64_t b = busy.load(std::memory_order_relaxed);
        while (~b) {
            const int slot = std::countr_one(b);
            if (busy.compare_exchange_weak(b, b | (uint64_t(1) << slot), std::memory_order_acq_rel,
                                           std::memory_order_relaxed))
                return slot;
        }
        return -1;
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
        m_impl->epoch.fetch_add(1, std::memory_order_seq_cst);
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
    const int slot = threads <= 1 || n == 1 ? -1 : m_impl->take();
    if (slot < 0) { // one thread, one index, or as many jobs running as there are slots
        fn(0, n);
        return;
    }
    Job &job = m_impl->slots[slot];
    const int64_t target = std::min<int64_t>(n, int64_t(threads) * 4);
    job.n = n;
    job.chunk = (n + target - 1) / target;
    job.chunks.store((n + job.chunk - 1) / job.chunk, std::memory_order_relaxed);
    job.fn = &fn;
    job.error = nullptr;
    job.maxWorkers.store(threads - 1, std::memory_order_relaxed);
    job.nextChunk.store(0, std::memory_order_relaxed);
    job.done.store(0, std::memory_order_relaxed);
    // Open for the next use of the slot: no worker is inside, as it was freed.
    const uint64_t use = (job.state.load(std::memory_order_relaxed) >> kUseShift) + 1;
    job.state.store(use << kUseShift, std::memory_order_release);
    m_impl->wanted.store(threads - 1, std::memory_order_relaxed);
    m_impl->epoch.fetch_add(1, std::memory_order_seq_cst);
    // Spinning workers see the job by themselves; wake sleepers only when they are too few.
    // The mutex, taken once, orders this against a worker between its last look at the epoch
    // and its wait.
    if (m_impl->sleepers.load(std::memory_order_seq_cst) > 0 &&
        m_impl->spinning.load(std::memory_order_acquire) < threads - 1) {
        { std::lock_guard lock(m_impl->mutex); }
        m_impl->wake.notify_all();
    }
    job.work(m_impl->mutex);
    // The last chunks run on other threads: they are short, so wait by spinning.
    const int64_t chunks = job.chunks.load(std::memory_order_relaxed);
    for (int k = 0; job.done.load(std::memory_order_acquire) < chunks; ++k) {
        if (k < 2048)
            QM_PAUSE();
        else
            std::this_thread::yield();
    }
    std::exception_ptr error = std::move(job.error);
    job.error = nullptr;
    // Closed: no worker enters any more. Workers still inside hold no chunk; the last of
    // them frees the slot.
    const uint64_t s = job.state.fetch_or(kClosed, std::memory_order_acq_rel);
    if ((s & kInsideMask) == 0)
        m_impl->release(slot);
    if (error)
        std::rethrow_exception(error);
}

} // namespace engine
