// Test support: a Windows test program ends only once its threads have started.
#pragma once

namespace KivTrans2::Testing {

// Returns once every thread of this process has started running, or after
// two seconds. Wine 8 crashes a process (SIGSEGV in Wine itself) that ends
// while one of its threads is still being set up, and gtest starts such a
// thread the first time a test's thread records a trace, a skip or a failure
// (it waits for that thread to end, to free its thread-local state): a short
// test that skipped or used SCOPED_TRACE could end before it was up. Called by
// the tests' main before it returns.
void WaitForStartingThreads();

}  // namespace KivTrans2::Testing
