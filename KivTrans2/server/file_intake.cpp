/*
 * Lists entries of the server directory and reads a request file, retrying a read that fails with
 * an I/O error.
 */
#include "KivTrans2/server/file_intake.h"

#include "KivTrans2/host/exceptions.h"
#include "KivTrans2/host/files.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/thread.h"

namespace KivTrans2 {

std::vector<std::string> ListFiles(const std::string& Mask, const std::string& Dir) {
  return FindFiles(WithTrailingDelimiter(Trim(Dir)), Mask, /*IgnoreCase=*/true);
}

std::optional<std::vector<std::string>> LoadRequestFile(const std::string& FileName) {
  constexpr int kAttempts = 4;
  for (int Attempt = 1; Attempt <= kAttempts; ++Attempt) {
    try {
      return LoadTextLines(FileName);
    } catch (const EInOutError&) {
      // Pauses only between attempts and only while the file still exists; after a failed fourth
      // attempt no pause is taken.
      if (Attempt < kAttempts && FileExists(FileName)) Sleep(1);
    }
  }
  return std::nullopt;
}

}  // namespace KivTrans2
