// The tests' main: the gtest runner's thread is the library's main thread, and
// nothing a test sends may leave loopback. Started as a child process
// (--kiv-child=Name) it runs that routine instead of the tests.
#include <gtest/gtest.h>

#include "KivTrans2/host/thread.h"
#include "support/child_process.h"
#include "support/loopback.h"

#if defined(_WIN32)
#include "KivTrans2/package/package.h"
#include "support/thread_start.h"
#endif

int main(int argc, char** argv) {
#if defined(_WIN32)
  // The library's objects are linked in: no DllMain registers the module.
  KivTrans2::AttachModule();
#endif
  KivTrans2::SetMainThread();
  KivTrans2::Testing::UseLoopbackOnly();
  int Status = 0;
  if (KivTrans2::Testing::RunChildIfAsked(argc, argv, Status)) return Status;
  testing::InitGoogleTest(&argc, argv);
  const int Result = RUN_ALL_TESTS();
#if defined(_WIN32)
  KivTrans2::Testing::WaitForStartingThreads();
#endif
  return Result;
}
