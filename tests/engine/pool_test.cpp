// parallel_for: coverage and chunk sizes, exceptions carried back, nested and concurrent loops, and
// a pool rebuilt in a forked child (also how other thread counts are exercised in one process).
#include "engine/pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/errors.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using Chunks = std::vector<std::pair<std::size_t, std::size_t>>;

Chunks record_chunks(std::size_t n, std::size_t grain) {
  Chunks chunks;
  std::mutex mutex;
  parallel_for(n, grain, [&](std::size_t begin, std::size_t end) {
    std::lock_guard lock(mutex);
    chunks.emplace_back(begin, end);
  });
  std::sort(chunks.begin(), chunks.end());
  return chunks;
}

// Chunks must tile [0, n) exactly, and all but the last hold at least `grain` items.
void expect_tiling(const Chunks& chunks, std::size_t n, std::size_t grain) {
  std::size_t expected_begin = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto [begin, end] = chunks[i];
    ASSERT_EQ(begin, expected_begin) << "gap or overlap at chunk " << i;
    ASSERT_LT(begin, end) << "empty chunk";
    if (i + 1 < chunks.size()) {
      ASSERT_GE(end - begin, std::max<std::size_t>(grain, 1));
    }
    expected_begin = end;
  }
  EXPECT_EQ(expected_begin, n);
}

// A result that depends on the chunk boundaries: per-chunk float sums, added in chunk order.
double chunked_sum(std::size_t n, std::size_t grain) {
  std::vector<double> per_item(n);
  for (std::size_t i = 0; i < n; ++i) per_item[i] = 1.0 / static_cast<double>(i + 1);
  std::vector<std::pair<std::size_t, double>> partial;
  std::mutex mutex;
  parallel_for(n, grain, [&](std::size_t begin, std::size_t end) {
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) sum += per_item[i];
    std::lock_guard lock(mutex);
    partial.emplace_back(begin, sum);
  });
  std::sort(partial.begin(), partial.end());
  double total = 0.0;
  for (const auto& p : partial) total += p.second;
  return total;
}

using test_tables::in_child;

TEST(ParallelFor, ChunksTileTheRangeAndRespectTheGrain) {
  struct Case {
    std::size_t n, grain;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {7, 3}, {10, 100}, {5, 0}, {1000, 1}, {1000, 999}, {100000, 64}, {100003, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " grain " + std::to_string(c.grain));
    expect_tiling(record_chunks(c.n, c.grain), c.n, c.grain);
  }
}

TEST(ParallelFor, EveryItemVisitedExactlyOnce) {
  const std::size_t n = 50000;
  std::vector<std::atomic<int>> visits(n);
  parallel_for(n, 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) visits[i].fetch_add(1, std::memory_order_relaxed);
  });
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(visits[i].load(), 1) << "item " << i;
}

TEST(ParallelFor, FirstExceptionReachesTheCallerAndThePoolStaysUsable) {
  try {
    parallel_for(10000, 10, [](std::size_t begin, std::size_t end) {
      if (begin <= 5000 && 5000 < end) fail("chunk 5000 failed");
    });
    ADD_FAILURE() << "no exception";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "chunk 5000 failed");
  }
  // Many failing chunks: exactly one exception arrives, of the thrown type.
  EXPECT_THROW(parallel_for(10000, 1, [](std::size_t, std::size_t) { throw std::out_of_range("x"); }),
               std::out_of_range);
  expect_tiling(record_chunks(1000, 1), 1000, 1);  // usable afterwards
}

TEST(ParallelFor, NestedLoopsRunInlineOnTheirThread) {
  std::atomic<int> foreign{0};
  std::atomic<std::size_t> inner_items{0};
  parallel_for(64, 1, [&](std::size_t begin, std::size_t end) {
    const auto outer = std::this_thread::get_id();
    for (std::size_t i = begin; i < end; ++i) {
      parallel_for(100, 1, [&](std::size_t b, std::size_t e) {
        if (std::this_thread::get_id() != outer) foreign.fetch_add(1);
        inner_items.fetch_add(e - b);
      });
    }
  });
  EXPECT_EQ(foreign.load(), 0);
  EXPECT_EQ(inner_items.load(), 6400u);
}

TEST(ParallelFor, ConcurrentCallersFromSeveralThreads) {
  const std::size_t n = 20000;
  const auto run = [n] {
    for (int round = 0; round < 50; ++round) {
      std::atomic<std::size_t> sum{0};
      parallel_for(n, 8, [&](std::size_t begin, std::size_t end) {
        std::size_t local = 0;
        for (std::size_t i = begin; i < end; ++i) local += i;
        sum.fetch_add(local);
      });
      if (sum.load() != n * (n - 1) / 2) return false;
    }
    return true;
  };
  bool ok[3] = {};
  std::thread a([&] { ok[0] = run(); });
  std::thread b([&] { ok[1] = run(); });
  ok[2] = run();
  a.join();
  b.join();
  EXPECT_TRUE(ok[0] && ok[1] && ok[2]);
}

// Two chunks that each wait for the other: only returns if a second thread really runs a chunk
// (the first one holds its thread). Run it in a child only, where alarm() bounds a hang.
bool two_threads_take_part() {
  std::atomic<int> arrived{0};
  parallel_for(2, 1, [&](std::size_t, std::size_t) {
    arrived.fetch_add(1);
    while (arrived.load() < 2) std::this_thread::yield();
  });
  return true;
}

TEST(ParallelFor, ForkedChildBuildsANewPool) {
  ASSERT_GE(pool_threads(), 1u);
  const double expected = chunked_sum(100000, 1);  // the parent's workers are running now
  EXPECT_EQ(in_child([&] { return chunked_sum(100000, 1) == expected; }), 0);
  // The child has no workers of its own until the pool is rebuilt there.
  EXPECT_EQ(in_child([] {
              ::setenv("GAPFORGE_NUM_THREADS", "2", 1);
              return two_threads_take_part();
            }),
            0);
  EXPECT_EQ(chunked_sum(100000, 1), expected) << "the parent's pool is unaffected";
}

std::size_t available_processors() {
  cpu_set_t set;
  EXPECT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

// GAPFORGE_NUM_THREADS as it is read: positive integers up to the cap, the cap above it, and the
// processor count for anything else. Results never change.
TEST(ParallelFor, ThreadCountFromTheEnvironment) {
  const std::size_t processors = available_processors();
  const std::size_t limit = pool_thread_limit();
  ASSERT_EQ(limit, processors * kMaxThreadsPerProcessor);
  const double expected = chunked_sum(123457, 3);
  const struct {
    const char* value;
    std::size_t threads;
  } cases[] = {{"1", 1},
               {"3", std::min<std::size_t>(3, limit)},
               {"8", std::min<std::size_t>(8, limit)},
               {"1000", std::min<std::size_t>(1000, limit)},
               {"1000000", limit},
               {"99999999999999999999999", limit},  // beyond size_t
               {"0", processors},
               {"-1", processors},
               {"abc", processors},
               {"4x", processors},
               {"", processors}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("GAPFORGE_NUM_THREADS=\"") + c.value + "\"");
    EXPECT_EQ(in_child([&] {
                ::setenv("GAPFORGE_NUM_THREADS", c.value, 1);  // read when the child's pool starts
                return pool_threads() == c.threads && chunked_sum(123457, 3) == expected &&
                       record_chunks(7, 1).size() == 7;
              }),
              0);
  }
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator does not survive an address-space limit
// A worker that cannot be started leaves the pool smaller: the loop still runs, and completely.
TEST(ParallelFor, ThreadsThatCannotStartMeanFewerWorkers) {
  EXPECT_EQ(in_child([] {
              ::setenv("GAPFORGE_NUM_THREADS", "8", 1);
              // Room for a little heap but not for a thread's stack (8 MiB by default).
              long pages = 0;
              if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
                std::fclose(statm);
              }
              if (pages <= 0) return false;
              const rlim_t room = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (2 << 20);
              const rlimit limit{room, room};
              if (::setrlimit(RLIMIT_AS, &limit) != 0) return false;
              std::atomic<std::size_t> items{0};
              parallel_for(5000, 1, [&](std::size_t begin, std::size_t end) { items.fetch_add(end - begin); });
              return items.load() == 5000 && pool_threads() < 8 && pool_threads() >= 1;
            }),
            0);
}
#endif

// The caller, waiting for chunks that run on workers, polls; a poll that throws abandons the loop:
// long chunks see loop_abandoned() and return, and the poll's exception reaches the caller.
TEST(ParallelFor, WaitingCallerPollsAndAbandonsTheLoop) {
  if (pool_threads() < 2) GTEST_SKIP() << "needs a worker besides the caller";
  const std::thread::id caller = std::this_thread::get_id();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<int> polls{0}, on_workers{0};
  std::atomic<bool> gave_up{false};
  EXPECT_FALSE(loop_abandoned());
  try {
    const WaitPoll waiting([&] {
      if (++polls >= 3) throw std::runtime_error("stop asked");
    });
    parallel_for(64, 1, [&](std::size_t, std::size_t) {
      if (std::this_thread::get_id() == caller) {  // short on the caller, so that workers wake in time
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
      }
      ++on_workers;
      while (!loop_abandoned()) {
        if (std::chrono::steady_clock::now() > deadline) {
          gave_up = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    if (on_workers == 0) GTEST_SKIP() << "no chunk reached a worker";
    ADD_FAILURE() << "the poll's exception was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "stop asked");
  }
  EXPECT_FALSE(gave_up) << "the chunks never saw the loop abandoned";
  EXPECT_EQ(polls.load(), 3);
  EXPECT_FALSE(loop_abandoned());
  std::atomic<int> visited{0};
  parallel_for(10, 1, [&](std::size_t begin, std::size_t end) { visited += static_cast<int>(end - begin); });
  EXPECT_EQ(visited.load(), 10) << "the pool works afterwards";
}

// A task that fails abandons the loop; tasks still running stop with stop_if_abandoned(), and the
// caller gets the failure, never the stop.
TEST(ParallelFor, TasksStopOnceAnotherTaskFailed) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<bool> gave_up{false};
  try {
    parallel_for(64, 1, [&](std::size_t begin, std::size_t) {
      if (begin == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fail("task 0 failed");
      }
      for (;;) {
        stop_if_abandoned();
        if (std::chrono::steady_clock::now() > deadline) {
          gave_up = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    ADD_FAILURE() << "no exception";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "task 0 failed");
  }
  EXPECT_FALSE(gave_up) << "a task never saw the loop abandoned";
  EXPECT_NO_THROW(stop_if_abandoned());  // outside a loop nothing is abandoned
}

}  // namespace
}  // namespace gapforge::engine
