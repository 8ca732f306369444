// The Windows package tests reach the loaded DLL's functions by their exported
// names (Windows builds only).
#pragma once

#include <windows.h>

// A member function reached by its exported name is called with the object as
// its first argument; 32-bit Windows passes that argument in a register
// (thiscall), not on the stack as a plain function's.
#if defined(__i386__)
#define KIV_MEMBER_CALL __attribute__((thiscall))
#else
#define KIV_MEMBER_CALL
#endif

namespace KivTrans2::Testing {

// The function Module exports as Name, as an F; nullptr when there is none.
template <typename F>
F Exported(HMODULE Module, const char* Name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(Module, Name)));
}

}  // namespace KivTrans2::Testing
