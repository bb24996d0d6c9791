#include "base/parallel_for.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/error_text.hpp"

namespace tolmo {
namespace {

// Which thread ran each participant index, and how often.
struct RunLog {
    std::mutex mutex;
    std::map<std::uint64_t, std::vector<std::thread::id>> runs;

    void note(std::uint64_t index) {
        std::lock_guard lock(mutex);
        runs[index].push_back(std::this_thread::get_id());
    }
};

// The count follows the affinity mask the process runs under, not the machine's processors: run
// from a thread confined to one processor, it is 1.
TEST(ParallelFor, UsableProcessorsFollowTheAffinityMask) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    EXPECT_EQ(usable_processor_count(), std::uint64_t(CPU_COUNT(&mask)));
    int first = 0;
    while (!CPU_ISSET(first, &mask)) ++first;
    std::uint64_t confined = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) confined = usable_processor_count();
    }).join();
    EXPECT_EQ(confined, 1u);
}

TEST(ParallelFor, PoolWithoutWorkersRunsTheCallerAlone) {
    ParallelFor pool(0);
    EXPECT_EQ(pool.worker_count(), 0u);
    RunLog log;
    pool.run(1, [&](std::uint64_t i) { log.note(i); });
    ASSERT_EQ(log.runs.size(), 1u);
    ASSERT_EQ(log.runs[0].size(), 1u);
    EXPECT_EQ(log.runs[0][0], std::this_thread::get_id());
}

TEST(ParallelFor, EachParticipantRunsOnceAndIdleWorkersWaitForTheNextRun) {
    ParallelFor pool(3);
    EXPECT_EQ(pool.worker_count(), 3u);

    // Two participants: the caller takes index 0, worker 1 index 1; workers 2 and 3 sit out.
    RunLog first;
    pool.run(2, [&](std::uint64_t i) { first.note(i); });
    ASSERT_EQ(first.runs.size(), 2u);
    ASSERT_EQ(first.runs[0].size(), 1u);
    ASSERT_EQ(first.runs[1].size(), 1u);
    EXPECT_EQ(first.runs[0][0], std::this_thread::get_id());
    EXPECT_NE(first.runs[1][0], std::this_thread::get_id());

    // Two consecutive full runs: every index once per run, each worker keeping its index.
    for (int round = 0; round < 2; ++round) {
        RunLog log;
        pool.run(4, [&](std::uint64_t i) { log.note(i); });
        ASSERT_EQ(log.runs.size(), 4u) << "round " << round;
        std::vector<std::thread::id> threads;
        for (auto& [index, ids] : log.runs) {
            ASSERT_EQ(ids.size(), 1u) << "index " << index << " round " << round;
            threads.push_back(ids[0]);
        }
        EXPECT_EQ(threads[0], std::this_thread::get_id());
        EXPECT_EQ(threads[1], first.runs[1][0]) << "worker 1 keeps index 1";
        for (std::size_t a = 0; a < threads.size(); ++a) {
            for (std::size_t b = a + 1; b < threads.size(); ++b) {
                EXPECT_NE(threads[a], threads[b]);
            }
        }
    }
}

TEST(ParallelFor, RefusesParticipantCountsNoThreadCanServe) {
    struct Case {
        std::uint64_t workers;
        std::uint64_t participants;
        std::string error;
    };
    const std::vector<Case> cases = {
        {0, 0, "ParallelFor run needs 1 to 1 participants, got 0"},
        {0, 2, "ParallelFor run needs 1 to 1 participants, got 2"},
        {3, 0, "ParallelFor run needs 1 to 4 participants, got 0"},
        {3, 5, "ParallelFor run needs 1 to 4 participants, got 5"},
    };
    for (const Case& c : cases) {
        ParallelFor pool(c.workers);
        std::atomic<int> calls{0};
        EXPECT_EQ(testing::error_text<std::invalid_argument>(
                      [&] { pool.run(c.participants, [&](std::uint64_t) { ++calls; }); }),
                  c.error);
        EXPECT_EQ(calls.load(), 0) << "nothing runs before the refusal";
        // The pool still serves a valid run afterwards.
        pool.run(c.workers + 1, [&](std::uint64_t) { ++calls; });
        EXPECT_EQ(calls.load(), int(c.workers + 1));
    }
}

TEST(ParallelFor, ExceptionReachesTheCallerAfterEveryParticipantReturned) {
    ParallelFor pool(3);
    for (std::uint64_t thrower : {std::uint64_t(0), std::uint64_t(2)}) {
        std::atomic<bool> throwing{false};
        std::array<std::atomic<bool>, 4> finished{};
        const std::string message = "job " + std::to_string(thrower) + " failed";
        auto job = [&](std::uint64_t i) {
            if (i == thrower) {
                throwing = true;
                throw std::runtime_error(message);
            }
            // Keep the others busy past the throw, so an early rethrow would find them unfinished.
            while (!throwing) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finished[i] = true;
        };
        EXPECT_EQ(testing::error_text<std::runtime_error>([&] { pool.run(4, job); }), message);
        for (std::uint64_t i = 0; i < 4; ++i) {
            if (i != thrower) {
                EXPECT_TRUE(finished[i]) << "participant " << i << " with thrower " << thrower;
            }
        }
        // The next run works normally.
        std::array<std::atomic<int>, 4> counts{};
        pool.run(4, [&](std::uint64_t i) { ++counts[i]; });
        for (std::uint64_t i = 0; i < 4; ++i) {
            EXPECT_EQ(counts[i].load(), 1) << "index " << i << " after thrower " << thrower;
        }
    }
}

TEST(ParallelFor, DestroyingAnIdlePoolJoinsItsWorkers) {
    // Workers that never saw a run, and workers that waited after one, both leave on destruction.
    { ParallelFor pool(4); }
    {
        ParallelFor pool(4);
        pool.run(3, [](std::uint64_t) {});
    }
    SUCCEED();
}

TEST(ParallelFor, ManyRunsWithRandomParticipantCountsPublishTheirWrites) {
    ParallelFor pool(5);
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::uint64_t> count(1, 6);
    // Plain (non-atomic) slots: the caller reads what each participant wrote, which is only safe
    // when the run's join orders the writes before the return.
    std::vector<std::uint64_t> slots(6, 0);
    std::vector<std::uint64_t> expected(6, 0);
    for (int run = 0; run < 2000; ++run) {
        const std::uint64_t participants = count(rng);
        pool.run(participants, [&](std::uint64_t i) { slots[i] += i + 1; });
        for (std::uint64_t i = 0; i < participants; ++i) {
            expected[i] += i + 1;
        }
        ASSERT_EQ(slots, expected) << "run " << run;
    }
}

}  // namespace
}  // namespace tolmo
