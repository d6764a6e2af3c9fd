// A small pool of threads that the engines hand their system calls to.
//
// The pool is sized from the hardware: one thread per core the process may
// run on (its CPU affinity, where the system has one), at most 8, and none
// with one core, where every task runs at once on the thread that gives it.
// There is no setting; TWorkerThreads fixes the count for a scope, so that
// a test can hold a run with threads against one without. An engine asks
// for none under a low limit of open files (OpenFilesAllowWorkers).
//
// One thread owns a pool: the one that made it gives it tasks, waits for
// them and ends it. The pool's threads share only the fields below the
// mutex, and each task's own captures.
//
// A thread costs little memory: on POSIX it runs on a stack of
// kWorkerStack bytes (nothing deep runs on a worker: the walks keep their
// way down on the heap), and where the C library is glibc the threads
// share at most one malloc arena each. Threads that cannot be started,
// for want of memory or of the system's threads, are not: the pool runs
// with those it has.

#ifndef DECLS_PLATFORM_WORKERS_H_
#define DECLS_PLATFORM_WORKERS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Mutex.h"

#ifdef _WIN32
#include <thread>
#else
#include <pthread.h>
#endif

// The number of threads a new pool starts.
int WorkerThreads();

// The number of threads a pool starts for work that waits on the device far
// more than it runs, as the removal of a tree long since written to disk
// does: the count TWorkerThreads fixes where one is fixed, otherwise the
// most a pool takes, with one core as with many, since a thread that waits
// on the device takes no core from the others.
int DeviceWorkerThreads();

// The stack of each worker thread on POSIX.
constexpr size_t kWorkerStack = size_t{256} << 10;

// The most files the process may hold open at once (its soft limit), or -1
// where the system sets none that matters (Windows, or no limit).
int64_t OpenFileLimit();

// How many of the descriptors 0 to limit - 1 the process holds open now,
// or -1 where that cannot be told (Windows). One call to the system.
int64_t OpenFilesInUse(int64_t limit);

// The fewest open files at which a run hands work to threads: beside the
// directories one walk holds, each worker holds a few directories and a
// file of its own.
constexpr int64_t kFewestOpenFilesForWorkers = 256;

// Whether the limit of open files leaves the workers room. Below it a run
// keeps to one thread, so that it never takes the process's last
// descriptors by running many walks at once: the system libraries and a
// sanitizer's runtime need descriptors too, and fail where they find none.
bool OpenFilesAllowWorkers();

// Fixes WorkerThreads for the guard's scope and puts the previous count
// back on destruction.
class TWorkerThreads {
 public:
  explicit TWorkerThreads(int count);
  ~TWorkerThreads();
  TWorkerThreads(const TWorkerThreads&) = delete;
  TWorkerThreads& operator=(const TWorkerThreads&) = delete;

 private:
  int previous_;
};

class TWorkers {
 public:
  // Starts WorkerThreads() threads.
  TWorkers();
  // Starts threads threads, or as many as can be started; with none every
  // task runs at once on the caller.
  explicit TWorkers(int threads);
  // Waits for every task given, then ends the threads.
  ~TWorkers();
  TWorkers(const TWorkers&) = delete;
  TWorkers& operator=(const TWorkers&) = delete;

  // The threads that run tasks; 0 when tasks run at once on the caller.
  int Threads() const { return static_cast<int>(threads_.size()); }

  // Runs task on a thread of the pool, or at once when there is none. While
  // twice as many tasks as threads wait to start, the caller waits: what a
  // task holds (open directories, buffers) stays bounded. A task must not
  // throw.
  void Run(std::function<void()> task);

  // Waits until every task given so far has ended.
  void Wait();

 private:
  void Serve();
  // Starts one more thread; false when the system gives none.
  bool Start();

  // Written by the constructor alone, before any task is given; read by
  // the owner (Run, the destructor) and by no pool thread.
#ifdef _WIN32
  std::vector<std::thread> threads_;
#else
  std::vector<pthread_t> threads_;
#endif
  // Shared by the owner and the pool's threads.
  TMutex mutex_;
  TCondVar wake_;  // a task is queued, or the pool ends
  TCondVar room_;  // a task started or ended
  // The tasks waiting to start, in a ring made once: handing a task over
  // allocates nothing when its captures fit std::function's own room. Its
  // size is fixed by the constructor; a slot is filled by Run and emptied
  // by the thread that takes its task.
  std::vector<std::function<void()>> ring_ GUARDED_BY(mutex_);
  size_t head_ GUARDED_BY(mutex_) = 0;
  size_t queued_ GUARDED_BY(mutex_) = 0;
  int running_ GUARDED_BY(mutex_) = 0;      // tasks taken and not yet ended
  bool ending_ GUARDED_BY(mutex_) = false;  // set once, by the destructor
};

#endif  // DECLS_PLATFORM_WORKERS_H_
