#pragma once
// One compute pool per process, shared by every engine, so two engines running at once
// split the machine's cores instead of oversubscribing them.
#include <cstdint>
#include <functional>

namespace engine {

class ThreadPool {
public:
    // The process-wide pool: one thread per processor the process may run on (its CPU
    // affinity), the calling thread included.
    static ThreadPool &shared();

    explicit ThreadPool(int workers);
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    // Number of threads that can work on one job (the workers plus the calling thread).
    int size() const;

    // Runs fn(begin, end) over [0, n) in chunks, on at most maxThreads threads
    // (0: all), the calling thread included; returns when every chunk is done.
    // Safe to call from several threads at once: their jobs share the same workers.
    // An exception thrown by fn is rethrown here after the job has drained.
    void parallelFor(int64_t n, const std::function<void(int64_t begin, int64_t end)> &fn,
                     int maxThreads = 0);

private:
    struct Impl;
    Impl *m_impl;
};

} // namespace engine
