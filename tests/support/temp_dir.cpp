/*
 * Creates a fresh, uniquely named directory under the system temporary folder, deletes it with all
 * its contents on destruction, and writes and reads whole files in it byte for byte. On POSIX
 * mkdtemp picks the name; on Windows a clock stamp plus a process-wide counter does.
 */
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <stdlib.h>

namespace KivTrans2::Testing {

TTempDir::TTempDir() {
#if defined(_WIN32)
  // No mkdtemp: a name from the clock and a counter, taken when it is free.
  static std::atomic<unsigned> Counter{0};
  const auto Base = std::filesystem::temp_directory_path();
  // create_directory returns false when the name exists, so a collision just tries the next
  // counter value, up to 100 times.
  for (int Attempt = 0; Attempt < 100; ++Attempt) {
    const auto Stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto Dir =
        Base / ("kivtest-" + std::to_string(Stamp % 100000000) + "-" + std::to_string(Counter++));
    std::error_code Error;
    if (std::filesystem::create_directory(Dir, Error)) {
      FPath = Dir.generic_string();
      return;
    }
  }
  throw std::runtime_error("could not create a temporary directory");
#else
  std::string Templ = (std::filesystem::temp_directory_path() / "kivtest-XXXXXX").string();
  if (!::mkdtemp(Templ.data())) throw std::runtime_error("mkdtemp failed");
  FPath = Templ;
#endif
}

TTempDir::~TTempDir() {
  std::error_code Ignored;
  // Errors are swallowed so the destructor never throws; anything that cannot be removed stays
  // behind.
  std::filesystem::remove_all(FPath, Ignored);
}

void TTempDir::Write(const std::string& Name, const std::string& Content) const {
  std::ofstream Out(File(Name), std::ios::binary | std::ios::trunc);
  Out << Content;
}

std::string TTempDir::Read(const std::string& Name) const {
  std::ifstream In(File(Name), std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

}  // namespace KivTrans2::Testing
