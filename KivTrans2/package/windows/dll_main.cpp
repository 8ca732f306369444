// The Windows builds' load and unload hook: attaching the DLL attaches the
// package's module, detaching it detaches the module. Built into the DLL only.
#include <windows.h>

#include "KivTrans2/package/package.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE Instance, DWORD Reason, LPVOID Reserved) {
  switch (Reason) {
    case DLL_PROCESS_ATTACH:
      ::DisableThreadLibraryCalls(Instance);
      KivTrans2::AttachModule();
      break;
    case DLL_PROCESS_DETACH:
      // Reserved is set when the process is ending: its other threads are gone
      // already and the registry goes with the process.
      if (Reserved == nullptr) KivTrans2::DetachModule();
      break;
    default:
      break;
  }
  return TRUE;
}
