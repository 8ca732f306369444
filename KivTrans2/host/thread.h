// host/thread.h — worker threads. Internal to the library; the main thread
// and its pump are in host/main_thread.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "KivTrans2/host/main_thread.h"
#include "KivTrans2/host/thread_annotations.h"

namespace KivTrans2 {

void Sleep(int Ms);

// Where an operation marked "REQUIRES: main thread" runs elsewhere, the check
// builds (KIVTRANS2_CHECK_THREADS: the test and sanitizer builds) call the
// thread-rule handler with the operation's name. The default handler writes
// the name to stderr and aborts; a test may install one that records it.
// Other builds check nothing: the call compiles to nothing.
using TThreadRuleHandler = void (*)(const char* Operation);
// Installs Handler (null: the default) and returns the previous one. Thread safe.
TThreadRuleHandler SetThreadRuleHandler(TThreadRuleHandler Handler);
void ThreadRuleBroken(const char* Operation);

// Costs one atomic load and a comparison of thread ids: no lock.
inline void AssertMainThread(const char* Operation) {
#if defined(KIVTRANS2_CHECK_THREADS)
  if (!IsMainThread()) ThreadRuleBroken(Operation);
#else
  (void)Operation;
#endif
}

// Asks the system to end the calling thread's timed waits as close to their
// deadline as it can (on Linux the default lets them end up to 50 us late).
// For threads that keep a cadence of a few milliseconds.
void SetPreciseTimedWaits();

// A thread with a virtual body, created suspended and started with Start().
// Derived classes must end the thread (Terminate() as their body requires, then
// WaitFor()) in their own destructor: the body may use members of the derived
// class, which are gone by the time ~TThread runs.
class TThread {
 public:
  TThread();
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the body. Only the first call has an effect.
  void Start();
  // Sets the terminated flag that the body polls. Thread safe.
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  bool Started() const { return FStarted.load(); }
  bool Finished() const { return FFinished.load(); }

  // Waits until the body has returned; returns at once when never started.
  // On the main thread it keeps serving Synchronize calls while it waits, so a
  // body blocked in Synchronize can finish. Must not be called by the thread
  // itself. Thread safe.
  void WaitFor();

  // The exception that left Execute, if any. It is caught at the thread's edge
  // and kept here; it never ends the process.
  std::exception_ptr FatalException() const;

 protected:
  virtual void Execute() = 0;

 private:
  void Run();

  TMutex FJoinLock;
  std::thread FThread KIV_GUARDED_BY(FJoinLock);  // started once, joined once
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  mutable TMutex FFatalLock;
  std::exception_ptr FFatal KIV_GUARDED_BY(FFatalLock);
};

}  // namespace KivTrans2
