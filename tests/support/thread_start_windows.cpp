#include "support/thread_start.h"

#include <windows.h>
// after windows.h, whose types it uses
#include <tlhelp32.h>

#include <atomic>

namespace {

// Threads of this process that are running, the first one aside: a thread
// passes DLL_THREAD_ATTACH once it has been set up and is about to run its
// code, and DLL_THREAD_DETACH as it ends.
std::atomic<long> RunningThreads{0};

void NTAPI OnThread(PVOID, DWORD Reason, PVOID) {
  if (Reason == DLL_THREAD_ATTACH) RunningThreads.fetch_add(1);
  if (Reason == DLL_THREAD_DETACH) RunningThreads.fetch_sub(1);
}

// The program's own TLS callback: the loader calls it for each thread.
extern "C" __attribute__((used, section(".CRT$XLK")))
const PIMAGE_TLS_CALLBACK KivTestThreadCallback = OnThread;

// Every thread the system lists for this process, or -1.
long ThreadsOfThisProcess() {
  HANDLE Snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (Snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD Self = ::GetCurrentProcessId();
  THREADENTRY32 Entry{};
  Entry.dwSize = sizeof Entry;
  long Count = 0;
  for (BOOL More = ::Thread32First(Snapshot, &Entry); More; More = ::Thread32Next(Snapshot, &Entry))
    if (Entry.th32OwnerProcessID == Self) ++Count;
  ::CloseHandle(Snapshot);
  return Count;
}

}  // namespace

namespace KivTrans2::Testing {

void WaitForStartingThreads() {
  for (int Waited = 0; Waited < 2000; ++Waited) {
    const long Listed = ThreadsOfThisProcess();
    if (Listed < 0 || Listed <= 1 + RunningThreads.load()) return;
    ::Sleep(1);
  }
}

}  // namespace KivTrans2::Testing
