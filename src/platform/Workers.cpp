#include "platform/Workers.h"

#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifndef _WIN32
#include <poll.h>
#include <sys/resource.h>

#include <vector>
#endif

namespace {

constexpr int kMostThreads = 8;

// The cores this process may run on: those of its CPU affinity where the
// system tells them (a run under taskset, or in a container given fewer
// cores, counts only those), else every core of the machine.
unsigned UsableCores() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0)
      return static_cast<unsigned>(count);
  }
#endif
  return std::thread::hardware_concurrency();
}

// -1: from the hardware. Written by TWorkerThreads, on the thread that runs
// the engines, while no pool is being made; atomic all the same, so that a
// pool made on another thread reads a whole value.
std::atomic<int> g_fixed{-1};

}  // namespace

int WorkerThreads() {
  int fixed = g_fixed.load();
  if (fixed >= 0)
    return fixed;
  unsigned cores = UsableCores();
  if (cores <= 1)
    return 0;
  return cores < kMostThreads ? static_cast<int>(cores) : kMostThreads;
}

int DeviceWorkerThreads() {
  int fixed = g_fixed.load();
  return fixed >= 0 ? fixed : kMostThreads;
}

int64_t OpenFileLimit() {
#ifdef _WIN32
  return -1;
#else
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return -1;
  return static_cast<int64_t>(limit.rlim_cur);
#endif
}

int64_t OpenFilesInUse(int64_t limit) {
#ifdef _WIN32
  (void)limit;
  return -1;
#else
  if (limit <= 0)
    return 0;
  // One call asks after every descriptor at once: poll marks each one that
  // is not open as invalid, and waits on none.
  std::vector<struct pollfd> fds(static_cast<size_t>(limit));
  for (size_t fd = 0; fd < fds.size(); ++fd) {
    fds[fd].fd = static_cast<int>(fd);
    fds[fd].events = 0;
  }
  if (poll(fds.data(), static_cast<nfds_t>(fds.size()), 0) < 0)
    return -1;
  int64_t open = 0;
  for (const struct pollfd& fd : fds)
    if (!(fd.revents & POLLNVAL))
      ++open;
  return open;
#endif
}

bool OpenFilesAllowWorkers() {
  int64_t limit = OpenFileLimit();
  return limit < 0 || limit >= kFewestOpenFilesForWorkers;
}

TWorkerThreads::TWorkerThreads(int count) : previous_(g_fixed.load()) {
  g_fixed.store(count < 0 ? 0 : count);
}

TWorkerThreads::~TWorkerThreads() {
  g_fixed.store(previous_);
}

TWorkers::TWorkers() : TWorkers(WorkerThreads()) {}

TWorkers::TWorkers(int count) {
  if (count <= 0)
    return;
#ifdef __GLIBC__
  // One malloc arena for each worker at most, as the threads would take
  // many more. An arena reserves 64 MiB of address space, so under a limit
  // of it they take a quarter of it at most: otherwise the workers' arenas
  // alone could take what one thread needs.
  int arenas = count;
  struct rlimit space;
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    const rlim_t fit = space.rlim_cur / (4 * (rlim_t{64} << 20));
    if (fit < static_cast<rlim_t>(arenas))
      arenas = fit > 1 ? static_cast<int>(fit) : 1;
  }
  mallopt(M_ARENA_MAX, arenas);
#endif
  try {
    ring_.resize(2 * static_cast<size_t>(count));
    threads_.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return;  // no threads: the tasks run at once
  }
  for (int i = 0; i < count; ++i)
    if (!Start())
      break;  // fewer threads than asked for: the tasks still run
}

#ifdef _WIN32
bool TWorkers::Start() {
  try {
    threads_.emplace_back([this] { Serve(); });
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;  // the thread's own state could not be had
  }
  return true;
}
#else
bool TWorkers::Start() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0)
    return false;
  pthread_t thread;
  const bool started =
      pthread_attr_setstacksize(&attributes, kWorkerStack) == 0 &&
      pthread_create(
          &thread, &attributes,
          [](void* pool) -> void* {
            static_cast<TWorkers*>(pool)->Serve();
            return nullptr;
          },
          this) == 0;
  pthread_attr_destroy(&attributes);
  if (started)
    threads_.push_back(thread);  // room was reserved: it cannot throw
  return started;
}
#endif

TWorkers::~TWorkers() {
  {
    TMutexLock lock(&mutex_);
    ending_ = true;
  }
  wake_.SignalAll();
#ifdef _WIN32
  for (std::thread& thread : threads_)
    thread.join();
#else
  for (pthread_t thread : threads_)
    pthread_join(thread, nullptr);
#endif
}

void TWorkers::Run(std::function<void()> task) {
  if (threads_.empty()) {
    task();
    return;
  }
  {
    TMutexLock lock(&mutex_);
    while (queued_ >= ring_.size() || queued_ >= 2 * threads_.size())
      room_.Wait(&mutex_);
    ring_[(head_ + queued_) % ring_.size()] = std::move(task);
    ++queued_;
  }
  wake_.Signal();
}

void TWorkers::Wait() {
  TMutexLock lock(&mutex_);
  while (queued_ != 0 || running_ != 0)
    room_.Wait(&mutex_);
}

void TWorkers::Serve() {
  TMutexLock lock(&mutex_);
  for (;;) {
    while (!ending_ && queued_ == 0)
      wake_.Wait(&mutex_);
    if (queued_ == 0)
      return;  // ending, and nothing is left to do
    std::function<void()> task = std::move(ring_[head_]);
    ring_[head_] = nullptr;
    head_ = (head_ + 1) % ring_.size();
    --queued_;
    ++running_;
    lock.Unlock();
    room_.SignalAll();
    task();
    task = nullptr;  // what it held goes before it counts as ended
    lock.Lock();
    --running_;
    room_.SignalAll();
  }
}
