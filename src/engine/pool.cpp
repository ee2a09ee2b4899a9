// The process-wide worker pool: detached threads that wait for one loop at a time and claim its
// chunks from an atomic counter. A loop costs one wake-up of the workers plus one atomic increment
// per chunk; the pool is replaced, never repaired, in a child made by fork().
#include "engine/pool.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sched.h>

namespace gapforge::engine {
namespace {

// Chunk boundaries depend on n and grain only, never on the number of threads, so even a body
// whose result depends on its chunks (a per-chunk float sum) gives the same result everywhere.
constexpr std::size_t kChunksPerLoop = 256;

// True on pool workers for their whole life and on a caller while its loop runs: a loop started
// there runs inline, which is what keeps nested loops from waiting on themselves.
thread_local bool t_inside_loop = false;

// The poll of the innermost WaitPoll on this thread, and the abandon flag of the loop whose chunk
// this thread runs (null when none, or inline).
thread_local const std::function<void()>* t_wait_poll = nullptr;
thread_local const std::atomic<bool>* t_abandon = nullptr;

std::size_t available_processors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t configured_threads() {
  const std::size_t processors = available_processors();
  if (const char* text = std::getenv("GAPFORGE_NUM_THREADS")) {
    std::size_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    // A number too large for size_t is a request for many threads: the cap applies to it too.
    if (ec == std::errc::result_out_of_range && ptr == end) return processors * kMaxThreadsPerProcessor;
    if (ec == std::errc() && ptr == end && value > 0) {
      return std::min(value, processors * kMaxThreadsPerProcessor);
    }
    // Anything else (empty, zero, negative, not a number) falls back to the processor count.
  }
  return processors;
}

class Pool {
 public:
  explicit Pool(std::size_t threads) : threads_(threads) {}

  std::size_t threads() const noexcept { return threads_.load(std::memory_order_relaxed); }

  // Runs the chunks of [0, n) with the workers; false if another caller holds the pool (then the
  // caller runs its loop inline instead of waiting, which can never deadlock).
  bool try_run(std::size_t n, std::size_t chunk,
               const std::function<void(std::size_t, std::size_t)>& body) {
    std::unique_lock caller(caller_mutex_, std::try_to_lock);
    if (!caller.owns_lock()) return false;
    start_workers();
    {
      std::lock_guard lock(mutex_);
      body_ = &body;
      n_ = n;
      chunk_ = chunk;
      chunks_ = (n + chunk - 1) / chunk;
      next_chunk_.store(0, std::memory_order_relaxed);
      failed_.store(false, std::memory_order_relaxed);
      first_error_ = nullptr;
      ++job_;
      open_ = true;
    }
    wake_.notify_all();
    run_chunks();
    std::exception_ptr error;
    {
      // Closed under the lock: a worker that wakes later cannot join, and the ones that joined
      // are counted in active_, so body_ stays valid until they are done.
      std::unique_lock lock(mutex_);
      open_ = false;
      const auto finished = [this] { return active_ == 0; };
      while (!finished()) {
        if (!t_wait_poll || failed_.load(std::memory_order_relaxed)) {
          done_.wait(lock, finished);
          break;
        }
        if (done_.wait_for(lock, kWaitPollInterval, finished)) break;
        lock.unlock();
        std::exception_ptr polled;
        try {
          (*t_wait_poll)();  // without the lock: it may run arbitrary code of the caller's
        } catch (...) {
          polled = std::current_exception();
        }
        lock.lock();
        if (polled) {
          // The caller's own error wins: it may have left state behind (a Python error set)
          // that only its exception accounts for.
          first_error_ = polled;
          failed_.store(true, std::memory_order_relaxed);
        }
      }
      body_ = nullptr;
      error = std::exchange(first_error_, nullptr);
    }
    if (error) std::rethrow_exception(error);
    return true;
  }

 private:
  void start_workers() {
    // Started on the first loop, under caller_mutex_; a thread that cannot be created (the
    // process's thread or memory limits) leaves the pool smaller, which changes nothing but speed.
    while (started_ + 1 < threads()) {
      try {
        std::thread(&Pool::worker_main, this).detach();
      } catch (const std::exception&) {  // std::system_error, or std::bad_alloc for its state
        threads_.store(started_ + 1, std::memory_order_relaxed);
        break;
      }
      ++started_;
    }
  }

  void worker_main() {
    t_inside_loop = true;
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return open_ && job_ != seen; });
      seen = job_;
      ++active_;
      lock.unlock();
      run_chunks();
      lock.lock();
      if (--active_ == 0) done_.notify_all();
    }
  }

  void run_chunks() noexcept {
    const std::atomic<bool>* const outer = std::exchange(t_abandon, &failed_);
    struct Restore {
      const std::atomic<bool>* value;
      ~Restore() { t_abandon = value; }
    } restore{outer};
    for (;;) {
      // After a failure no new chunk starts; the ones already running finish.
      if (failed_.load(std::memory_order_relaxed)) return;
      const std::size_t index = next_chunk_.fetch_add(1, std::memory_order_relaxed);
      if (index >= chunks_) return;
      const std::size_t begin = index * chunk_;
      try {
        (*body_)(begin, std::min(n_, begin + chunk_));
      } catch (const LoopAbandoned&) {
        // Stopped because the loop failed: that failure is recorded already.
      } catch (...) {
        // The error is in place before any task can see the loop abandoned and stop.
        {
          std::lock_guard lock(mutex_);
          if (!first_error_) first_error_ = std::current_exception();
        }
        failed_.store(true, std::memory_order_release);
      }
    }
  }

  std::mutex caller_mutex_;  // one loop at a time
  std::mutex mutex_;         // the job fields below and active_
  std::condition_variable wake_;
  std::condition_variable done_;
  std::atomic<std::size_t> threads_;  // the caller included; lowered if a thread cannot start
  std::size_t started_ = 0;

  const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;
  std::size_t n_ = 0;
  std::size_t chunk_ = 1;
  std::size_t chunks_ = 0;
  std::uint64_t job_ = 0;
  bool open_ = false;
  std::size_t active_ = 0;
  std::atomic<std::size_t> next_chunk_{0};
  std::atomic<bool> failed_{false};
  std::exception_ptr first_error_;
};

// Never deleted: its threads are detached and live until the process ends, and a pool without a
// destructor cannot race with static destruction at exit.
std::atomic<Pool*> g_pool{nullptr};

void on_fork_child() noexcept {
  // The child has none of the workers, and the pool's mutexes may have been held by threads that
  // no longer exist. Forget the old pool (leaked, never touched again); the next loop builds one.
  g_pool.store(nullptr, std::memory_order_relaxed);
}

Pool& pool() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, &on_fork_child);
    return true;
  }();
  (void)registered;
  Pool* current = g_pool.load(std::memory_order_acquire);
  if (current) return *current;
  auto* created = new Pool(configured_threads());  // starts no thread yet
  if (g_pool.compare_exchange_strong(current, created, std::memory_order_acq_rel)) return *created;
  delete created;  // another thread won the race
  return *current;
}

void run_inline(std::size_t n, std::size_t chunk,
                const std::function<void(std::size_t, std::size_t)>& body) {
  // The same chunks as on the pool, in order; the first exception ends the loop at once.
  for (std::size_t begin = 0; begin < n; begin += chunk) body(begin, std::min(n, begin + chunk));
}

}  // namespace

std::size_t pool_threads() { return pool().threads(); }

std::size_t pool_thread_limit() { return available_processors() * kMaxThreadsPerProcessor; }

WaitPoll::WaitPoll(std::function<void()> poll)
    : poll_(std::move(poll)), previous_(std::exchange(t_wait_poll, &poll_)) {}

WaitPoll::~WaitPoll() { t_wait_poll = previous_; }

bool loop_abandoned() noexcept {
  return t_abandon != nullptr && t_abandon->load(std::memory_order_relaxed);
}

void parallel_for(std::size_t n, std::size_t grain,
                  const std::function<void(std::size_t begin, std::size_t end)>& body) {
  if (n == 0) return;
  const std::size_t even_share = n / kChunksPerLoop + (n % kChunksPerLoop != 0);
  const std::size_t chunk = std::max({grain, std::size_t{1}, even_share});
  if (t_inside_loop || chunk >= n) {
    run_inline(n, chunk, body);
    return;
  }
  Pool& shared = pool();
  const bool previous = std::exchange(t_inside_loop, true);
  struct Restore {
    bool value;
    ~Restore() { t_inside_loop = value; }
  } restore{previous};
  if (shared.threads() <= 1 || !shared.try_run(n, chunk, body)) run_inline(n, chunk, body);
}

}  // namespace gapforge::engine
