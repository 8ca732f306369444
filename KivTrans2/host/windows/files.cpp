// Files and directories over the Win32 calls. Files are opened in binary,
// shared for reading, writing and deleting, so that another handle on a file
// does not stop a rename or a removal here (or there) as it would by default.
#include "KivTrans2/host/windows/windows_api.h"

#include <cwctype>

#include "KivTrans2/host/platform.h"
#include "KivTrans2/host/windows/wide_path.h"

namespace KivTrans2::Platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TError LastError() {
  return static_cast<TError>(::GetLastError());
}

// FILETIME counts 100 ns ticks. The constant is the tick count at the Unix epoch, so a FILETIME
// equal to it gives 0, and each further tick adds 100.
int64_t UnixNanoseconds(const FILETIME& Time) {
  const int64_t Ticks =
      static_cast<int64_t>((static_cast<uint64_t>(Time.dwHighDateTime) << 32) | Time.dwLowDateTime);
  return (Ticks - 116444736000000000LL) * 100;  // 100 ns ticks since 1601
}

// A taken target name is reported with either code, depending on the call.
bool Exists(DWORD Error) {
  return Error == ERROR_ALREADY_EXISTS || Error == ERROR_FILE_EXISTS;
}

// '*' and '?' against Name, from At and MaskAt on.
bool Match(const std::wstring& Name, size_t At, const std::wstring& Mask, size_t MaskAt,
           bool IgnoreCase) {
  while (MaskAt < Mask.size()) {
    const wchar_t M = Mask[MaskAt];
    // A run of stars counts as one. A trailing star matches whatever remains. Otherwise each split
    // point from At to the end of Name, the end included, is tried against the rest of the mask.
    // For "a*c" against "abc", From=1 fails on "bc" and From=2 matches "c".
    if (M == L'*') {
      while (MaskAt < Mask.size() && Mask[MaskAt] == L'*') ++MaskAt;
      if (MaskAt == Mask.size()) return true;
      for (size_t From = At; From <= Name.size(); ++From)
        if (Match(Name, From, Mask, MaskAt, IgnoreCase)) return true;
      return false;
    }
    if (At >= Name.size()) return false;
    const wchar_t N = Name[At];
    // '?' matches any one character. Case is folded with towlower only when IgnoreCase is set.
    const bool Same = M == L'?' || M == N ||
                      (IgnoreCase && std::towlower(static_cast<wint_t>(M)) ==
                                         std::towlower(static_cast<wint_t>(N)));
    if (!Same) return false;
    ++At;
    ++MaskAt;
  }
  // Once the mask is used up, the name must be used up too, so "a?" does not match "abc".
  return At == Name.size();
}

}  // namespace

// The explicit length keeps the terminating NUL out of the count. One call sizes the result and a
// second fills it.
std::wstring Widen(const std::string& Text) {
  if (Text.empty()) return L"";
  int Length =
      ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring Result(static_cast<size_t>(Length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Result.data(),
                        Length);
  return Result;
}

std::string Narrow(const std::wstring& Text) {
  if (Text.empty()) return "";
  int Length = ::WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()),
                                     nullptr, 0, nullptr, nullptr);
  std::string Result(static_cast<size_t>(Length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Result.data(),
                        Length, nullptr, nullptr);
  return Result;
}

// Returns INVALID_HANDLE_VALUE and sets Error on failure; Error is untouched on success.
TFile FileOpenRead(const std::string& FileName, TError& Error) {
  HANDLE File = ::CreateFileW(Widen(FileName).c_str(), GENERIC_READ, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (File == INVALID_HANDLE_VALUE) Error = LastError();
  return File;
}

// With Exclusive set, CREATE_NEW fails if the file already exists. Otherwise CREATE_ALWAYS
// truncates any existing file.
TFile FileCreate(const std::string& FileName, bool Exclusive, TError& Error) {
  HANDLE File =
      ::CreateFileW(Widen(FileName).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                    Exclusive ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (File == INVALID_HANDLE_VALUE) Error = LastError();
  return File;
}

bool FileIsRegular(TFile File, bool& Regular, TError& Error) {
  const DWORD Type = ::GetFileType(File);
  // FILE_TYPE_UNKNOWN is returned both for failure and for an unknown type; only a nonzero last
  // error marks a failure.
  if (Type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) {
    Error = LastError();
    return false;
  }
  // Pipes, consoles and other non-disk handles are reported as not regular, and the call still
  // succeeds.
  if (Type != FILE_TYPE_DISK) {
    Regular = false;
    return true;
  }
  BY_HANDLE_FILE_INFORMATION Info;
  if (!::GetFileInformationByHandle(File, &Info)) {
    Error = LastError();
    return false;
  }
  Regular = (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return true;
}

std::ptrdiff_t FileRead(TFile File, char* Data, size_t Size, TError& Error) {
  DWORD Got = 0;
  // One call moves at most 1 GiB so the size fits a DWORD. The return is the count actually read,
  // and a caller that needs more calls again.
  const DWORD Chunk = Size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(Size);
  if (!::ReadFile(File, Data, Chunk, &Got, nullptr)) {
    // A closed pipe or an end-of-file error returns 0, the same as a read at the end of a file.
    if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) return 0;
    Error = LastError();
    return -1;
  }
  return static_cast<std::ptrdiff_t>(Got);
}

std::ptrdiff_t FileWrite(TFile File, const char* Data, size_t Size, TError& Error) {
  DWORD Put = 0;
  const DWORD Chunk = Size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(Size);
  if (!::WriteFile(File, Data, Chunk, &Put, nullptr)) {
    Error = LastError();
    return -1;
  }
  return static_cast<std::ptrdiff_t>(Put);
}

TError FileClose(TFile File) {
  return ::CloseHandle(File) ? 0 : LastError();
}

bool PathInfo(const std::string& Path, TPathInfo& Info) {
  WIN32_FILE_ATTRIBUTE_DATA Data;
  if (!::GetFileAttributesExW(Widen(Path).c_str(), GetFileExInfoStandard, &Data)) return false;
  Info.Directory = (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Directories and devices are not regular.
  Info.Regular = !Info.Directory && (Data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  Info.Size =
      static_cast<int64_t>((static_cast<uint64_t>(Data.nFileSizeHigh) << 32) | Data.nFileSizeLow);
  Info.ModTimeNs = UnixNanoseconds(Data.ftLastWriteTime);
  return true;
}

bool PathExists(const std::string& Path) {
  return ::GetFileAttributesW(Widen(Path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool RemoveFile(const std::string& FileName) {
  return ::DeleteFileW(Widen(FileName).c_str()) != 0;
}

bool RenamePath(const std::string& OldName, const std::string& NewName) {
  // MOVEFILE_REPLACE_EXISTING lets this rename overwrite an existing target, unlike
  // RenameNoReplace.
  return ::MoveFileExW(Widen(OldName).c_str(), Widen(NewName).c_str(), MOVEFILE_REPLACE_EXISTING) !=
         0;
}

bool MakeDir(const std::string& Path) {
  return ::CreateDirectoryW(Widen(Path).c_str(), nullptr) != 0;
}

bool RemoveDir(const std::string& Path) {
  return ::RemoveDirectoryW(Widen(Path).c_str()) != 0;
}

std::vector<std::string> ListDirectory(const std::string& Dir) {
  std::vector<std::string> Names;
  std::wstring Pattern = Widen(Dir);
  // A separator is added only when one is missing, so "C:\dir" becomes "C:\dir\*" and "C:\dir\"
  // becomes "C:\dir\*". An empty Dir gives "*", the current directory.
  if (!Pattern.empty() && Pattern.back() != L'\\' && Pattern.back() != L'/') Pattern += L'\\';
  Pattern += L'*';
  WIN32_FIND_DATAW Entry;
  HANDLE Find = ::FindFirstFileExW(Pattern.c_str(), FindExInfoBasic, &Entry, FindExSearchNameMatch,
                                   nullptr, 0);
  // A directory that cannot be listed gives an empty list, the same as an empty directory.
  if (Find == INVALID_HANDLE_VALUE) return Names;
  do {
    std::wstring Name = Entry.cFileName;
    if (Name == L"." || Name == L"..") continue;
    Names.push_back(Narrow(Name));
  } while (::FindNextFileW(Find, &Entry));
  ::FindClose(Find);
  return Names;
}

bool MatchesMask(const std::string& Name, const std::string& Mask, bool IgnoreCase) {
  // Both strings are widened, so '?' matches one UTF-16 unit rather than one byte of UTF-8.
  return Match(Widen(Name), 0, Widen(Mask), 0, IgnoreCase);
}

bool IsLocalFileSystem(const std::string& Dir) {
  TPathInfo Info;
  // The result is false unless Dir exists and is a directory. The drive type is then read from the
  // volume root of its full path; a path longer than MAX_PATH fails and gives false.
  if (!PathInfo(Dir, Info) || !Info.Directory) return false;
  wchar_t Full[MAX_PATH + 1] = {};
  wchar_t Volume[MAX_PATH + 1] = {};
  if (::GetFullPathNameW(Widen(Dir).c_str(), MAX_PATH, Full, nullptr) == 0) return false;
  if (!::GetVolumePathNameW(Full, Volume, MAX_PATH)) return false;
  // Network shares and removable media are left out on purpose: another
  // machine's changes would go unnoticed.
  const UINT Type = ::GetDriveTypeW(Volume);
  return Type == DRIVE_FIXED || Type == DRIVE_RAMDISK;
}

std::optional<int64_t> FreshModificationTime(const std::string& FileName) {
  // Opening the file makes a network redirector ask the server afresh.
  HANDLE File = ::CreateFileW(Widen(FileName).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // Returns nullopt when the path cannot be opened, and also when the time cannot be read.
  if (File == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<int64_t> Time;
  FILETIME Written;
  if (::GetFileTime(File, nullptr, nullptr, &Written)) Time = UnixNanoseconds(Written);
  ::CloseHandle(File);
  return Time;
}

bool TouchFile(const std::string& FileName) {
  // OPEN_ALWAYS creates a missing file empty. Only the last-write time is set to now.
  HANDLE File = ::CreateFileW(Widen(FileName).c_str(), FILE_WRITE_ATTRIBUTES | GENERIC_WRITE,
                              kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (File == INVALID_HANDLE_VALUE) return false;
  FILETIME Now;
  ::GetSystemTimeAsFileTime(&Now);
  const bool Ok = ::SetFileTime(File, nullptr, nullptr, &Now) != 0;
  ::CloseHandle(File);
  return Ok;
}

TRenameResult RenameNoReplace(const std::string& OldName, const std::string& NewName) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the new name is
  // taken, on local disks and shares alike.
  const std::wstring Old = Widen(OldName);
  if (::MoveFileExW(Old.c_str(), Widen(NewName).c_str(), 0)) return TRenameResult::Renamed;
  if (Exists(::GetLastError())) return TRenameResult::TargetExists;
  // Nothing else removes the working file: when it has gone, the move was
  // made (and its reply lost).
  return ::GetFileAttributesW(Old.c_str()) == INVALID_FILE_ATTRIBUTES ? TRenameResult::Renamed
                                                                      : TRenameResult::Failed;
}

}  // namespace KivTrans2::Platform
