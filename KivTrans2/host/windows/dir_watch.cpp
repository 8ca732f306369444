// Directory watches over ReadDirectoryChangesW, waited on beside the wake.
#include "KivTrans2/host/windows/windows_api.h"

#include "KivTrans2/host/platform.h"
#include "KivTrans2/host/windows/wide_path.h"

namespace KivTrans2::Platform {

namespace {

constexpr DWORD kWatchedChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                  FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE |
                                  FILE_NOTIFY_CHANGE_ATTRIBUTES;

}  // namespace

struct TDirWatcher {
  std::wstring Path;
  HANDLE Dir = INVALID_HANDLE_VALUE;
  OVERLAPPED Overlapped = {};
  bool Pending = false;
  alignas(DWORD) char Buffer[16 * 1024];

  // Asks for the next changes; false when the directory cannot be watched.
  bool Start() {
    ::ResetEvent(Overlapped.hEvent);
    Pending = ::ReadDirectoryChangesW(Dir, Buffer, sizeof Buffer, FALSE, kWatchedChanges, nullptr,
                                      &Overlapped, nullptr) != 0;
    return Pending;
  }
};

TDirWatcher* OpenDirWatch(const std::string& Dir) {
  auto* Watcher = new TDirWatcher;
  Watcher->Path = Widen(Dir);
  // Shared for deleting too: the watch must not keep the directory from
  // being removed or renamed.
  Watcher->Dir =
      ::CreateFileW(Watcher->Path.c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  Watcher->Overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (Watcher->Dir == INVALID_HANDLE_VALUE || Watcher->Overlapped.hEvent == nullptr ||
      !Watcher->Start()) {
    CloseDirWatch(Watcher);
    return nullptr;
  }
  return Watcher;
}

void CloseDirWatch(TDirWatcher* Watcher) {
  if (!Watcher) return;
  if (Watcher->Pending) {
    // The buffer belongs to the system until the request has ended.
    ::CancelIoEx(Watcher->Dir, &Watcher->Overlapped);
    DWORD Bytes = 0;
    ::GetOverlappedResult(Watcher->Dir, &Watcher->Overlapped, &Bytes, TRUE);
  }
  if (Watcher->Dir != INVALID_HANDLE_VALUE) ::CloseHandle(Watcher->Dir);
  if (Watcher->Overlapped.hEvent != nullptr) ::CloseHandle(Watcher->Overlapped.hEvent);
  delete Watcher;
}

bool WaitDirChange(TDirWatcher* Watcher, TWakeHandle Wake, int TimeoutMs) {
  HANDLE Handles[2] = {Wake, Watcher ? Watcher->Overlapped.hEvent : nullptr};
  const DWORD Count = Watcher ? 2 : 1;
  const DWORD Rc = ::WaitForMultipleObjects(Count, Handles, FALSE,
                                            static_cast<DWORD>(TimeoutMs < 0 ? 0 : TimeoutMs));
  if (Rc == WAIT_OBJECT_0) DrainWake(Wake);
  if (Count < 2 || ::WaitForSingleObject(Watcher->Overlapped.hEvent, 0) != WAIT_OBJECT_0)
    return true;
  DWORD Bytes = 0;
  const bool Ok = ::GetOverlappedResult(Watcher->Dir, &Watcher->Overlapped, &Bytes, FALSE) != 0;
  Watcher->Pending = false;
  // No bytes with success: more changes than the buffer held; the caller
  // looks at the whole directory anyway. A failure, or a directory that is
  // no longer there, ends the watch.
  if (!Ok && ::GetLastError() != ERROR_NOTIFY_ENUM_DIR) return false;
  if (::GetFileAttributesW(Watcher->Path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  return Watcher->Start();
}

}  // namespace KivTrans2::Platform
