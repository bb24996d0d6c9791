/*
 * Implements the pool with one mutex and two condition variables. run publishes the job under a
 * new generation and sets the count of workers it waits for. Each worker runs the job once for
 * each generation it sees and counts itself done. The first exception from any participant is kept
 * and rethrown by run. A worker whose index is at or above the participant count skips that
 * generation.
 */
#include "base/parallel_for.hpp"

#include <sched.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/signal_stack.hpp"

namespace tolmo {

std::uint64_t usable_processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::uint64_t>(std::max(1, CPU_COUNT(&set)));
    // hardware_concurrency may report 0, so the result is lifted to at least 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

ParallelFor::ParallelFor(std::uint64_t workers) {
    workers_.reserve(workers);
    try {
        for (std::uint64_t i = 0; i < workers; ++i) {
            workers_.emplace_back([this](std::stop_token stop) { worker_loop(stop); });
        }
    } catch (...) {
        // The started workers wait on our condition variable, which a jthread's own stop request
        // does not wake.
        stop_workers();
        throw;
    }
}

ParallelFor::~ParallelFor() {
    stop_workers();
}

void ParallelFor::stop_workers() {
    for (auto& worker : workers_) {
        worker.request_stop();
    }
    // Taking the mutex orders the stop requests before any worker's next test of its token.
    { std::lock_guard lock(mutex_); }
    work_.notify_all();
    workers_.clear();
}

void ParallelFor::worker_loop(std::stop_token stop) {
    // A stack overflow in a job must still reach the crash filter.
    tolmo_use_alternate_signal_stack();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // Pre-increment numbers the workers from 1, leaving index 0 to the thread calling run.
        id = ++next_worker_id_;
    }
    // Starting at 0 matches the initial generation, so no worker runs anything before the first
    // run.
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return generation_ != seen || stop.stop_requested(); });
        if (stop.stop_requested()) {
            return;
        }
        seen = generation_;
        // A worker outside this run only records the generation as seen; pending_ counts only
        // participants 1 to participants - 1.
        if (id >= participants_) {
            continue;
        }
        // The job is copied while locked and then run unlocked, so participants work in parallel
        // and run may clear job_ afterwards.
        const Job* job = job_;
        lock.unlock();
        std::exception_ptr error;
        try {
            (*job)(id);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !first_error_) {
            first_error_ = error;
        }
        // Decremented under the mutex so that run's wait predicate sees every completion.
        --pending_;
        lock.unlock();
        done_.notify_one();
        lock.lock();
    }
}

void ParallelFor::run(std::uint64_t participants, const Job& job) {
    if (participants == 0 || participants > workers_.size() + 1) {
        throw std::invalid_argument("ParallelFor run needs 1 to " + std::to_string(workers_.size() + 1) +
                                    " participants, got " + std::to_string(participants));
    }
    {
        std::lock_guard lock(mutex_);
        participants_ = participants;
        job_ = &job;
        ++generation_;
        // With one participant this is 0, and run waits for no worker.
        pending_ = participants - 1;
        first_error_ = nullptr;
    }
    work_.notify_all();
    std::exception_ptr caller_error;
    try {
        // The caller's own share runs alongside the workers before it waits for them.
        job(0);
    } catch (...) {
        caller_error = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    if (caller_error && !first_error_) {
        first_error_ = caller_error;
    }
    done_.wait(lock, [&] { return pending_ == 0; });
    job_ = nullptr;
    // Moving the error out and resetting it before unlocking leaves the pool ready for the next
    // run.
    const std::exception_ptr error = std::move(first_error_);
    first_error_ = nullptr;
    lock.unlock();
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace tolmo
