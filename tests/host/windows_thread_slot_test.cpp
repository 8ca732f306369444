// A value of each thread's own, released when the thread ends (Windows builds
// only): what the socket waits keep their event in.
#include "KivTrans2/host/windows/thread_slot.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace KivTrans2::Platform {
namespace {

std::mutex GReleasedLock;
std::vector<int> GReleased;

void WINAPI Release(void* Value) {
  std::lock_guard<std::mutex> Guard(GReleasedLock);
  GReleased.push_back(*static_cast<int*>(Value));
  delete static_cast<int*>(Value);
}

// Each thread's own value comes back to Release once, when that thread ends,
// and intact: also after the thread freed large buffers, which is when a
// thread_local object's destructor was seen reading freed memory. A thread
// that set nothing releases nothing.
TEST(ThreadSlotTest, EachThreadsValueIsReleasedIntactWhenItEnds) {
  static const TThreadSlot Slot(Release);
  GReleased.clear();
  int Expected = 0;
  for (int I = 0; I < 200; ++I) {
    const bool Sets = I % 4 != 3;
    std::thread([&, I] {
      std::vector<char> Large(4 << 20, 'x');
      EXPECT_EQ(Slot.Get(), nullptr);
      if (!Sets) return;
      int* Value = new int(I);
      ASSERT_TRUE(Slot.Set(Value));
      EXPECT_EQ(Slot.Get(), Value);
    }).join();
    if (Sets) ++Expected;
    std::lock_guard<std::mutex> Guard(GReleasedLock);
    ASSERT_EQ(GReleased.size(), static_cast<size_t>(Expected)) << "thread " << I;
    if (Sets) {
      EXPECT_EQ(GReleased.back(), I);
    }
  }
}

}  // namespace
}  // namespace KivTrans2::Platform
