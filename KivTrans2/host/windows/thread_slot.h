// host/windows/thread_slot.h — a value of each thread's own, released when
// the thread ends. Internal to host/windows/.
//
// Not a thread_local object with a destructor: with the emulated thread-local
// storage of mingw-w64's compiler, such a destructor may run after the
// object's memory has been freed, and then reads whatever is there (about one
// thread exit in three, measured under Wine). A fiber-local slot hands its
// callback the value itself when the thread ends.
#pragma once

#include "KivTrans2/host/windows/windows_api.h"

namespace KivTrans2::Platform {

class TThreadSlot {
 public:
  using TRelease = void(WINAPI*)(void* Value);

  // Release runs on each thread that ends with a value set, with that value,
  // also after the module that made the slot has been unloaded: in a DLL,
  // pass a function that outlives it (one of the system's). The slot itself
  // is never freed.
  explicit TThreadSlot(TRelease Release) : FIndex(::FlsAlloc(Release)) {}
  TThreadSlot(const TThreadSlot&) = delete;
  TThreadSlot& operator=(const TThreadSlot&) = delete;

  // This thread's value; nullptr until set.
  void* Get() const { return FIndex == FLS_OUT_OF_INDEXES ? nullptr : ::FlsGetValue(FIndex); }
  // False, with GetLastError, when the value could not be kept (the caller
  // keeps it then).
  bool Set(void* Value) const {
    if (FIndex == FLS_OUT_OF_INDEXES) {
      ::SetLastError(ERROR_NO_SYSTEM_RESOURCES);
      return false;
    }
    return ::FlsSetValue(FIndex, Value) != FALSE;
  }

 private:
  const DWORD FIndex;
};

}  // namespace KivTrans2::Platform
