// The process-wide worker pool for data-parallel steps. Started on first use with one worker per
// available processor (or GAPFORGE_NUM_THREADS, capped), reset in a child made by fork(), and never shut
// down. Worker tasks touch no Python object and never draw from the call's generator (a pass that
// has the pool make words of the stream gives each task its own copy, seeked to a fixed place in
// the counter-based stream), so results never depend on the number of workers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>

namespace gapforge::engine {

// GAPFORGE_NUM_THREADS is capped at this many threads per available processor: more only adds
// threads that wait for a core (and a request for a million would exhaust the process's limits).
inline constexpr std::size_t kMaxThreadsPerProcessor = 4;

// Number of threads that take part in a parallel loop (the calling thread included): at first
// GAPFORGE_NUM_THREADS when it is a positive integer (at most pool_thread_limit()), else the number
// of available processors; lowered if a worker thread cannot be started.
std::size_t pool_threads();

// The cap on GAPFORGE_NUM_THREADS: kMaxThreadsPerProcessor times the available processors.
std::size_t pool_thread_limit();

// Runs body(begin, end) over disjoint chunks covering [0, n), on the pool and the calling thread,
// and returns when all chunks are done. Chunks hold at least `grain` items (the last may hold
// fewer). A loop started from inside a pool task runs inline on that thread. The first exception
// thrown by any chunk is rethrown here after every started chunk has finished. While the calling
// thread waits for chunks that run on workers, it calls the poll of its WaitPoll (if any) every
// kWaitPollInterval; an exception from the poll abandons the loop and is the one rethrown.
void parallel_for(std::size_t n, std::size_t grain,
                  const std::function<void(std::size_t begin, std::size_t end)>& body);

// How often a waiting caller polls.
inline constexpr std::chrono::milliseconds kWaitPollInterval{5};

// While alive, the loops this thread starts poll `poll` while they wait for workers: the call's
// Poll (context.hpp), for Ctrl-C, which only the calling thread may ask for. Scopes nest; the
// innermost one counts.
class WaitPoll {
 public:
  explicit WaitPoll(std::function<void()> poll);
  ~WaitPoll();
  WaitPoll(const WaitPoll&) = delete;
  WaitPoll& operator=(const WaitPoll&) = delete;

 private:
  std::function<void()> poll_;
  const std::function<void()>* previous_;
};

// Asked by a long task between units of work: true once the loop it runs in is being abandoned
// (a chunk threw, or the waiting caller's poll did). The task may then return at once: the loop
// rethrows that exception, so no partial result is ever looked at. Always false outside a loop
// and in loops that run inline.
bool loop_abandoned() noexcept;

// What a task throws to stop at once when its loop is being abandoned: the loop drops it and
// rethrows the error that abandoned it.
struct LoopAbandoned {};
inline void stop_if_abandoned() {
  if (loop_abandoned()) throw LoopAbandoned{};
}

// Below this many cells of work a parallel loop runs inline: waking the pool costs more.
inline constexpr std::size_t kCellsPerTask = std::size_t{1} << 16;

// Items per task when each item scans `work` cells.
inline std::size_t grain_for(std::size_t work) {
  return std::max<std::size_t>(1, kCellsPerTask / std::max<std::size_t>(work, 1));
}

// Rows per task when a table is read by rows with little work per cell (counting the present
// cells, writing the blanks). A multiple of 64: whole words of a row bitmap.
inline constexpr std::size_t kRowsPerTask = std::size_t{1} << 14;

// Rows per chunk when every column of a table is turned into keys in one row-major read: large
// enough that a chunk's bookkeeping is negligible. A multiple of 64 (whole bitmap words).
inline constexpr std::size_t kChunkRows = std::size_t{1} << 15;

}  // namespace gapforge::engine
