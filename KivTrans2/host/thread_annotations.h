// host/thread_annotations.h — lock rules the compiler checks, and the mutex,
// locks and condition variable that carry them. Internal to the library.
//
// clang's -Wthread-safety reads the attributes below: a field marked
// KIV_GUARDED_BY(FLock) may be touched only while FLock is held, a function marked
// KIV_REQUIRES(FLock) only by a caller that holds it, KIV_EXCLUDES(FLock) only by one
// that does not. Other compilers see empty macros. The clang build of CI
// (./run build --compiler clang) turns every finding into an error.
//
// TMutex is std::mutex with the capability attribute; TLockGuard and
// TUniqueLock are std::lock_guard and std::unique_lock over it, and TCondVar is
// std::condition_variable waiting on a TUniqueLock (same cost: it waits on the
// std::unique_lock inside). A predicate handed to a wait runs with the lock
// held; give it KIV_REQUIRES(lock) when it reads guarded fields:
//
//   FChanged.wait(Lock, [this]() KIV_REQUIRES(FLock) { return FDone; });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KIV_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KIV_THREAD_ATTRIBUTE(x)
#endif

#define KIV_CAPABILITY(x) KIV_THREAD_ATTRIBUTE(capability(x))
#define KIV_SCOPED_CAPABILITY KIV_THREAD_ATTRIBUTE(scoped_lockable)
#define KIV_GUARDED_BY(x) KIV_THREAD_ATTRIBUTE(guarded_by(x))
#define KIV_PT_GUARDED_BY(x) KIV_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define KIV_ACQUIRED_BEFORE(...) KIV_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define KIV_ACQUIRED_AFTER(...) KIV_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define KIV_REQUIRES(...) KIV_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define KIV_ACQUIRE(...) KIV_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define KIV_RELEASE(...) KIV_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define KIV_TRY_ACQUIRE(...) KIV_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define KIV_EXCLUDES(...) KIV_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define KIV_ASSERT_CAPABILITY(x) KIV_THREAD_ATTRIBUTE(assert_capability(x))
#define KIV_RETURN_CAPABILITY(x) KIV_THREAD_ATTRIBUTE(lock_returned(x))
#define KIV_NO_THREAD_SAFETY_ANALYSIS KIV_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace KivTrans2 {

class TUniqueLock;

// A std::mutex the analysis knows as a lock.
class KIV_CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void lock() KIV_ACQUIRE() { FMutex.lock(); }
  void unlock() KIV_RELEASE() { FMutex.unlock(); }
  bool try_lock() KIV_TRY_ACQUIRE(true) { return FMutex.try_lock(); }

  // Tells the analysis that the caller holds this lock where it cannot see it
  // taken (a callback the lock holder runs). Checks nothing at run time.
  void AssertHeld() const KIV_ASSERT_CAPABILITY(this) {}

 private:
  friend class TUniqueLock;
  std::mutex FMutex;
};

// Holds the lock for its scope.
class KIV_SCOPED_CAPABILITY TLockGuard {
 public:
  explicit TLockGuard(TMutex& Mutex) KIV_ACQUIRE(Mutex) : FMutex(Mutex) { FMutex.lock(); }
  ~TLockGuard() KIV_RELEASE() { FMutex.unlock(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TMutex& FMutex;
};

// Holds the lock from construction (or from a successful try) to its end,
// and may let it go and take it again meanwhile; TCondVar waits on it.
class KIV_SCOPED_CAPABILITY TUniqueLock {
 public:
  explicit TUniqueLock(TMutex& Mutex) KIV_ACQUIRE(Mutex) : FLock(Mutex.FMutex) {}
  // Takes over a lock the caller holds (after a successful Mutex.try_lock()).
  TUniqueLock(TMutex& Mutex, std::adopt_lock_t) KIV_REQUIRES(Mutex)
      : FLock(Mutex.FMutex, std::adopt_lock) {}
  ~TUniqueLock() KIV_RELEASE() {}
  TUniqueLock(const TUniqueLock&) = delete;
  TUniqueLock& operator=(const TUniqueLock&) = delete;

  void lock() KIV_ACQUIRE() { FLock.lock(); }
  void unlock() KIV_RELEASE() { FLock.unlock(); }
  bool owns_lock() const { return FLock.owns_lock(); }
  explicit operator bool() const { return FLock.owns_lock(); }

 private:
  friend class TCondVar;
  std::unique_lock<std::mutex> FLock;
};

// std::condition_variable over a TUniqueLock. The lock is held on entry and
// on return of every wait, as the analysis assumes.
class TCondVar {
 public:
  void notify_one() noexcept { FCond.notify_one(); }
  void notify_all() noexcept { FCond.notify_all(); }

  void wait(TUniqueLock& Lock) { FCond.wait(Lock.FLock); }
  template <class Predicate>
  void wait(TUniqueLock& Lock, Predicate Pred) KIV_NO_THREAD_SAFETY_ANALYSIS {
    FCond.wait(Lock.FLock, Pred);
  }
  template <class Rep, class Period>
  std::cv_status wait_for(TUniqueLock& Lock, const std::chrono::duration<Rep, Period>& Time) {
    return FCond.wait_for(Lock.FLock, Time);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(TUniqueLock& Lock, const std::chrono::duration<Rep, Period>& Time,
                Predicate Pred) KIV_NO_THREAD_SAFETY_ANALYSIS {
    return FCond.wait_for(Lock.FLock, Time, Pred);
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(TUniqueLock& Lock,
                            const std::chrono::time_point<Clock, Duration>& Time) {
    return FCond.wait_until(Lock.FLock, Time);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(TUniqueLock& Lock, const std::chrono::time_point<Clock, Duration>& Time,
                  Predicate Pred) KIV_NO_THREAD_SAFETY_ANALYSIS {
    return FCond.wait_until(Lock.FLock, Time, Pred);
  }

 private:
  std::condition_variable FCond;
};

}  // namespace KivTrans2
