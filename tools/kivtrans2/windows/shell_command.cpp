// Running one shell command with given input and collecting its output, on
// Windows: the command interpreter (%ComSpec%, else cmd.exe) with /c.
#include "shell_command.h"

#include <windows.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <KivTrans2/KivTrans2.h>

namespace KivTrans2::Tool {

namespace {

[[noreturn]] void Fail(const std::string& What) {
  throw Exception("cannot run the command: " + What + " failed (error " +
                  std::to_string(::GetLastError()) + ")");
}

// Closes a handle once; nullptr marks it closed.
void CloseOnce(HANDLE& Handle) {
  if (Handle != nullptr) ::CloseHandle(Handle);
  Handle = nullptr;
}

// A pipe whose end given by ChildReads (the read end when true) the child
// inherits; the tool's end is not inherited.
void InheritablePipe(HANDLE& Read, HANDLE& Write, bool ChildReads) {
  SECURITY_ATTRIBUTES Inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!::CreatePipe(&Read, &Write, &Inherit, 0)) Fail("CreatePipe");
  ::SetHandleInformation(ChildReads ? Write : Read, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

TShellResult RunShellCommand(const std::string& Command, const std::string& Input) {
  HANDLE ChildIn = nullptr, ToChild = nullptr, FromChild = nullptr, ChildOut = nullptr;
  InheritablePipe(ChildIn, ToChild, true);
  try {
    InheritablePipe(FromChild, ChildOut, false);
  } catch (...) {
    CloseOnce(ChildIn);
    CloseOnce(ToChild);
    throw;
  }
  HANDLE ChildErr = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_ERROR_HANDLE), ::GetCurrentProcess(),
                    &ChildErr, 0, TRUE, DUPLICATE_SAME_ACCESS);

  const char* ComSpec = std::getenv("ComSpec");
  std::string Line = std::string("\"") + (ComSpec ? ComSpec : "cmd.exe") + "\" /c " + Command;
  std::vector<char> Mutable(Line.begin(), Line.end());
  Mutable.push_back('\0');
  STARTUPINFOA Startup{};
  Startup.cb = sizeof Startup;
  Startup.dwFlags = STARTF_USESTDHANDLES;
  Startup.hStdInput = ChildIn;
  Startup.hStdOutput = ChildOut;
  Startup.hStdError = ChildErr;
  PROCESS_INFORMATION Process{};
  // A process group of its own: a Ctrl-C meant for the tool does not cut an
  // answer short.
  const BOOL Started =
      ::CreateProcessA(nullptr, Mutable.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                       nullptr, nullptr, &Startup, &Process);
  CloseOnce(ChildIn);
  CloseOnce(ChildOut);
  CloseOnce(ChildErr);
  if (!Started) {
    CloseOnce(ToChild);
    CloseOnce(FromChild);
    Fail("CreateProcess");
  }
  ::CloseHandle(Process.hThread);

  // Feed the input on a thread of its own while the output is collected here,
  // so that neither side waits for the other with a full pipe. A command that
  // does not read its input ends the write with an error; the rest is dropped.
  std::thread Feeder([&ToChild, &Input] {
    size_t Written = 0;
    while (Written < Input.size()) {
      DWORD N = 0;
      if (!::WriteFile(ToChild, Input.data() + Written, static_cast<DWORD>(Input.size() - Written),
                       &N, nullptr) ||
          N == 0)
        break;
      Written += N;
    }
    CloseOnce(ToChild);
  });
  TShellResult Result;
  char Buffer[65536];
  DWORD N = 0;
  while (::ReadFile(FromChild, Buffer, sizeof Buffer, &N, nullptr) && N > 0)
    Result.Output.append(Buffer, N);
  CloseOnce(FromChild);
  ::WaitForSingleObject(Process.hProcess, INFINITE);
  Feeder.join();
  DWORD Status = 0;
  ::GetExitCodeProcess(Process.hProcess, &Status);
  ::CloseHandle(Process.hProcess);
  Result.Status = static_cast<int>(Status);
  return Result;
}

}  // namespace KivTrans2::Tool
