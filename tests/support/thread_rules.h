// tests/support/thread_rules.h — catches a broken main-thread rule as an
// exception instead of the check builds' abort, for the tests that show that a
// rule is checked.
#pragma once

#include <string>
#include <thread>

#include "KivTrans2/host/thread.h"

namespace KivTrans2::Testing {

// What the handler of TThreadRuleCatcher throws: the operation that ran off the
// main thread.
struct EOffMainThread {
  std::string Operation;
};

// While it lives, an operation that must run on the main thread and runs
// elsewhere throws EOffMainThread before it does anything.
class TThreadRuleCatcher {
 public:
  TThreadRuleCatcher() : FPrevious(SetThreadRuleHandler(&Throw)) {}
  ~TThreadRuleCatcher() { SetThreadRuleHandler(FPrevious); }
  TThreadRuleCatcher(const TThreadRuleCatcher&) = delete;
  TThreadRuleCatcher& operator=(const TThreadRuleCatcher&) = delete;

  // Runs Fn on a thread of its own; returns the operation it was caught at,
  // empty when none.
  template <class F>
  static std::string CaughtOnAnotherThread(F Fn) {
    std::string Caught;
    std::thread([&] {
      try {
        Fn();
      } catch (const EOffMainThread& E) {
        Caught = E.Operation;
      }
    }).join();
    return Caught;
  }

 private:
  static void Throw(const char* Operation) { throw EOffMainThread{Operation}; }
  TThreadRuleHandler FPrevious;
};

}  // namespace KivTrans2::Testing
