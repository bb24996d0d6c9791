#pragma once
// A small fixed pool of worker threads for short CPU-bound bursts inside one frame. One run hands
// every participant (the calling thread is participant 0, each worker keeps the index it took when
// it started) the same job and its index, and returns when every participant is done. Nothing is
// queued: a job with more work items than participants claims them itself. One run at a time.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tolmo {

// The processors this process may run on (its affinity mask), at least 1; the platform's hardware
// thread count when the mask cannot be read. A process confined to fewer processors than the
// machine has gains nothing from workers beyond them.
std::uint64_t usable_processor_count();

class ParallelFor {
public:
    using Job = std::function<void(std::uint64_t)>;

    // Starts `workers` threads; 0 leaves only the calling thread.
    explicit ParallelFor(std::uint64_t workers);
    ~ParallelFor();

    // The workers keep the pool's address.
    ParallelFor(const ParallelFor&) = delete;
    ParallelFor& operator=(const ParallelFor&) = delete;
    ParallelFor(ParallelFor&&) = delete;
    ParallelFor& operator=(ParallelFor&&) = delete;

    // Runs job(i) once for every i below `participants`, index 0 on the calling thread, and
    // returns when all have returned. `participants` must be 1 to worker_count() + 1, otherwise
    // std::invalid_argument is thrown before anything runs: a count above that would wait for
    // indices that no thread takes. When jobs throw, every participant still finishes, then the
    // first exception is rethrown here; the pool stays usable.
    void run(std::uint64_t participants, const Job& job);

    std::uint64_t worker_count() const { return workers_.size(); }

private:
    void worker_loop(std::stop_token stop);
    void stop_workers();

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    const Job* job_ = nullptr;
    std::uint64_t participants_ = 0;
    std::uint64_t pending_ = 0;
    std::uint64_t next_worker_id_ = 0;
    std::uint64_t generation_ = 0;
    std::exception_ptr first_error_;
    std::vector<std::jthread> workers_;
};

}  // namespace tolmo
