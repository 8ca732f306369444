// Wakes over manual-reset events: signalled until drained, as an event loop
// on Windows waits on them (WaitForMultipleObjects, MsgWaitForMultipleObjects).
#include "KivTrans2/host/windows/windows_api.h"

#include "KivTrans2/host/platform.h"

namespace KivTrans2::Platform {

TWakeHandle OpenWake(TError& Error) {
  HANDLE Event = ::CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, nullptr);
  if (Event == nullptr) Error = static_cast<TError>(::GetLastError());
  return Event;
}

void CloseWake(TWakeHandle Wake) {
  if (Wake != kNoWake) ::CloseHandle(Wake);
}

void SignalWake(TWakeHandle Wake) {
  if (Wake != kNoWake) ::SetEvent(Wake);
}

void DrainWake(TWakeHandle Wake) {
  if (Wake != kNoWake) ::ResetEvent(Wake);
}

}  // namespace KivTrans2::Platform
