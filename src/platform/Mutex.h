// A mutex, its scoped lock and a condition variable whose use clang checks
// (-Wthread-safety): what a member declared GUARDED_BY(mu) holds is read and
// written only with mu held, a function declared REQUIRES(mu) is called
// only with it held, one declared EXCLUDES(mu) only without it. The build
// with clang makes a breach an error; other compilers read the annotations
// as nothing, and the types are then plain std::mutex and
// std::condition_variable.

#ifndef DECLS_PLATFORM_MUTEX_H_
#define DECLS_PLATFORM_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#ifdef __clang__
#define DECLS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DECLS_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) DECLS_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY DECLS_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mu) DECLS_THREAD_ANNOTATION(guarded_by(mu))
#define PT_GUARDED_BY(mu) DECLS_THREAD_ANNOTATION(pt_guarded_by(mu))
#define REQUIRES(...) DECLS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) DECLS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) DECLS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DECLS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

class CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class TCondVar;
  std::mutex mutex_;
};

// Holds mutex from its making to its end; Unlock and Lock let go of it for
// a stretch in between.
class SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex* mutex) ACQUIRE(mutex)
      : mutex_(mutex), held_(true) {
    mutex_->Lock();
  }
  ~TMutexLock() RELEASE() {
    if (held_)
      mutex_->Unlock();
  }
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

  void Unlock() RELEASE() {
    mutex_->Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mutex_->Lock();
    held_ = true;
  }

 private:
  TMutex* const mutex_;
  bool held_;
};

// A condition variable whose waits take the mutex they release while they
// wait, held by the caller before and again after. A wait may end with
// nothing signalled: the caller looks at its condition again, in a loop.
class TCondVar {
 public:
  TCondVar() = default;
  TCondVar(const TCondVar&) = delete;
  TCondVar& operator=(const TCondVar&) = delete;

  void Wait(TMutex* mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex->mutex_, std::adopt_lock);
    condition_.wait(lock);
    lock.release();  // still held: the caller's
  }
  // As Wait, but for at most duration.
  template <class TDuration>
  void WaitFor(TMutex* mutex, TDuration duration) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex->mutex_, std::adopt_lock);
    condition_.wait_for(lock, duration);
    lock.release();
  }
  void Signal() { condition_.notify_one(); }
  void SignalAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

#endif  // DECLS_PLATFORM_MUTEX_H_
