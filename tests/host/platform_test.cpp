// The platform seam: what every platform's implementation must do, and the
// rule that only the platform's own sources reach the operating system.
#include "KivTrans2/host/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace KivTrans2 {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so line ends keep their bytes; a file that cannot be opened
// yields the empty text, which PublicHeadersHoldNoDescriptor treats as a failure.
std::string ReadAll(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// The headers of the C++ standard library (C++20, the C ones in their <c...>
// form): the only system headers the library's portable sources may include.
const std::set<std::string>& StandardHeaders() {
  // Built once, on the first call; lookups match the exact text between the angle brackets, so
  // <vector> passes while <stdio.h> or <sys/socket.h> fails.
  static const std::set<std::string> Names = {"algorithm",
                                              "any",
                                              "array",
                                              "atomic",
                                              "barrier",
                                              "bit",
                                              "bitset",
                                              "cassert",
                                              "cctype",
                                              "cerrno",
                                              "cfloat",
                                              "charconv",
                                              "chrono",
                                              "cinttypes",
                                              "climits",
                                              "clocale",
                                              "cmath",
                                              "compare",
                                              "concepts",
                                              "condition_variable",
                                              "coroutine",
                                              "csetjmp",
                                              "csignal",
                                              "cstdarg",
                                              "cstddef",
                                              "cstdint",
                                              "cstdio",
                                              "cstdlib",
                                              "cstring",
                                              "ctime",
                                              "cuchar",
                                              "cwchar",
                                              "cwctype",
                                              "deque",
                                              "exception",
                                              "execution",
                                              "filesystem",
                                              "format",
                                              "forward_list",
                                              "fstream",
                                              "functional",
                                              "future",
                                              "initializer_list",
                                              "iomanip",
                                              "ios",
                                              "iosfwd",
                                              "iostream",
                                              "istream",
                                              "iterator",
                                              "latch",
                                              "limits",
                                              "list",
                                              "locale",
                                              "map",
                                              "memory",
                                              "memory_resource",
                                              "mutex",
                                              "new",
                                              "numbers",
                                              "numeric",
                                              "optional",
                                              "ostream",
                                              "queue",
                                              "random",
                                              "ranges",
                                              "ratio",
                                              "regex",
                                              "scoped_allocator",
                                              "semaphore",
                                              "set",
                                              "shared_mutex",
                                              "source_location",
                                              "span",
                                              "sstream",
                                              "stack",
                                              "stdexcept",
                                              "stop_token",
                                              "streambuf",
                                              "string",
                                              "string_view",
                                              "syncstream",
                                              "system_error",
                                              "thread",
                                              "tuple",
                                              "type_traits",
                                              "typeindex",
                                              "typeinfo",
                                              "unordered_map",
                                              "unordered_set",
                                              "utility",
                                              "valarray",
                                              "variant",
                                              "vector",
                                              "version"};
  return Names;
}

TEST(PlatformSeamTest, OnlyThePlatformSourcesIncludeSystemHeaders) {
  // Walks only the KivTrans2 directory under KIVTRANS2_SOURCE_DIR, every level down.
  const fs::path Root = fs::path(KIVTRANS2_SOURCE_DIR) / "KivTrans2";
  // Matches only angle-bracket includes, with blanks allowed around the '#', and captures the
  // name: "  # include <sys/socket.h>" gives "sys/socket.h". Quoted includes of the library's own
  // headers never match.
  const std::regex Include(R"(^\s*#\s*include\s*<([^>]+)>)");
  int Files = 0;
  for (const auto& Entry : fs::recursive_directory_iterator(Root)) {
    if (!Entry.is_regular_file()) continue;
    // generic_string uses '/' on every system, so the prefix checks below hold on Windows too.
    const fs::path Relative = fs::relative(Entry.path(), Root);
    const std::string Name = Relative.generic_string();
    // rfind with position 0 is a starts-with test; the sources under host/posix/ and host/windows/
    // are the ones allowed system headers.
    if (Name.rfind("host/posix/", 0) == 0 || Name.rfind("host/windows/", 0) == 0) continue;
    // The Windows DLL's load hook and resources (built for Windows only).
    if (Name.rfind("package/windows/", 0) == 0) continue;
    const std::string Ext = Entry.path().extension().string();
    // Only .h, .cpp and .in files are checked; any other file is skipped without being counted.
    if (Ext != ".h" && Ext != ".cpp" && Ext != ".in") continue;
    ++Files;
    std::istringstream Lines(ReadAll(Entry.path()));
    std::string Line;
    while (std::getline(Lines, Line)) {
      std::smatch Match;
      if (!std::regex_search(Line, Match, Include)) continue;
      // A header outside the list fails the test once per include line, naming the file and the
      // header.
      EXPECT_TRUE(StandardHeaders().count(Match[1].str()))
          << Name << " includes <" << Match[1].str() << ">";
    }
  }
  // Without this, a wrong root would leave the loop empty and the test would pass without checking
  // anything.
  EXPECT_GT(Files, 20);  // the walk found the sources
}

// The public headers (installed with the library) carry no descriptor and
// do not reach the platform header, so an application's build sees the same
// on every system.
TEST(PlatformSeamTest, PublicHeadersHoldNoDescriptor) {
  // The public headers are read from the set(KIVTRANS2_PUBLIC_HEADERS ...) call in the top-level
  // CMake list; the ASSERT stops the test when that call is missing.
  const std::string Lists = ReadAll(fs::path(KIVTRANS2_SOURCE_DIR) / "CMakeLists.txt");
  const size_t Begin = Lists.find("set(KIVTRANS2_PUBLIC_HEADERS");
  ASSERT_NE(Begin, std::string::npos);
  // The text runs from the call's start to the first ')' after it and is split on whitespace, so
  // each later token is one header path relative to the KivTrans2 directory.
  std::istringstream Names(Lists.substr(Begin, Lists.find(')', Begin) - Begin));
  std::string Header;
  Names >> Header;  // set(KIVTRANS2_PUBLIC_HEADERS
  // Matches an int declared with an F-prefixed name ending in Fd, Fds, Socket or Handle, such as
  // "int FFd" or "int FListenSocket", and any "int MainThreadWakeFd".
  const std::regex Descriptor(R"(\bint\s+(F\w*(Fd|Fds|Socket|Handle)\b|MainThreadWakeFd\b))");
  // Matches a field holding a list of descriptors, such as "std::vector<int> FFds".
  const std::regex Fds(R"(std::vector<int>\s+F)");
  int Count = 0;
  while (Names >> Header) {
    ++Count;
    const std::string Text = ReadAll(fs::path(KIVTRANS2_SOURCE_DIR) / "KivTrans2" / Header);
    // An empty text means the header could not be read, so the test stops instead of passing its
    // checks on nothing.
    ASSERT_FALSE(Text.empty()) << Header;
    // A plain substring search: a mention of host/platform.h even in a comment counts.
    EXPECT_EQ(Text.find("host/platform.h"), std::string::npos) << Header;
    EXPECT_FALSE(std::regex_search(Text, Descriptor)) << Header;
    EXPECT_FALSE(std::regex_search(Text, Fds)) << Header;
    EXPECT_EQ(Text.find("windows.h"), std::string::npos) << Header;
  }
  // Guards against a parse that found almost no headers, which would let the checks pass
  // unexamined.
  EXPECT_GT(Count, 10);
}

// A wake stays signalled, for every wait on it, until it is drained; several
// signals drain at once.
TEST(PlatformWakeTest, StaysSignalledUntilDrained) {
  Platform::TError Error = 0;
  // OpenWake returns kNoWake when it fails, with the reason in Error.
  TWakeHandle Wake = Platform::OpenWake(Error);
  ASSERT_NE(Wake, Platform::kNoWake) << Platform::ErrorText(Error);
  // Woken starts true so the next check proves that Poll writes false when the wake is
  // unsignalled.
  bool Woken = true;
  // No sockets and a timeout of 0: Poll returns at once and reports false because nothing is
  // ready.
  EXPECT_FALSE(Platform::Poll(nullptr, 0, Wake, Woken, 0, Error));
  EXPECT_FALSE(Woken);
  Platform::SignalWake(Wake);
  Platform::SignalWake(Wake);
  // Polling does not consume a signal: both passes see the same wake still set.
  for (int I = 0; I < 2; ++I) {
    EXPECT_TRUE(Platform::Poll(nullptr, 0, Wake, Woken, 1000, Error));
    EXPECT_TRUE(Woken);
  }
  // One drain clears both signals, so the wake stays quiet afterwards.
  Platform::DrainWake(Wake);
  EXPECT_FALSE(Platform::Poll(nullptr, 0, Wake, Woken, 0, Error));
  EXPECT_FALSE(Woken);
  Platform::CloseWake(Wake);
}

// Dotted text and back, at the widths of each part (one to three digits) and
// the ends of a part's range, all in 127.0.0.0/8. Text only: nothing is sent.
TEST(PlatformAddressTest, AddressTextIsDottedDecimalAndParsesBack) {
  // Each text must parse and format back to exactly the same text, so no part gains or loses
  // leading zeros.
  for (const char* Text :
       {"127.0.0.1", "127.0.0.0", "127.255.255.255", "127.10.100.9", "127.1.22.3"}) {
    uint32_t IP = 0;
    ASSERT_TRUE(Platform::ParseAddress(Text, IP)) << Text;
    EXPECT_EQ(Platform::AddressText(IP), Text);
  }
  // The numeric form holds the first part in the top byte: 0x7F000001 is 127, 0, 0, 1, and
  // 0x7FFFFFFF is 127.255.255.255.
  EXPECT_EQ(Platform::AddressText(0x7F000001u), "127.0.0.1");
  EXPECT_EQ(Platform::AddressText(0x7F000000u), "127.0.0.0");
  EXPECT_EQ(Platform::AddressText(0x7FFFFFFFu), "127.255.255.255");
}

// Poll tells which socket is ready and what for: a datagram makes the
// receiver readable, not the other socket; both are writable.
TEST(PlatformSocketTest, PollTellsWhichSocketIsReady) {
  Platform::TError Error = 0;
  Platform::TSocket A = Platform::OpenSocket(Platform::TSocketKind::Datagram, true, Error);
  Platform::TSocket B = Platform::OpenSocket(Platform::TSocketKind::Datagram, true, Error);
  ASSERT_NE(A, Platform::kNoSocket);
  ASSERT_NE(B, Platform::kNoSocket);
  uint32_t Loopback = 0;
  ASSERT_TRUE(Platform::ParseAddress("127.0.0.1", Loopback));
  // Binding to port 0 lets the system pick a free port; Bind returns 0 on success.
  ASSERT_EQ(Platform::Bind(A, {Loopback, 0}), 0);
  ASSERT_EQ(Platform::Bind(B, {Loopback, 0}), 0);
  Platform::TAddress AddressB;
  // LocalAddress reports the port the system picked, which SendTo needs as B's address.
  ASSERT_TRUE(Platform::LocalAddress(B, AddressB));
  EXPECT_EQ(Platform::AddressText(AddressB.IP), "127.0.0.1");
  EXPECT_GT(AddressB.Port, 0);

  Platform::TPollItem Items[2] = {{A, Platform::kReadable}, {B, Platform::kReadable}};
  bool Woken = true;
  // Nothing sent yet: a zero timeout returns false and leaves Error at 0, so a timeout is not an
  // error.
  EXPECT_FALSE(Platform::Poll(Items, 2, Platform::kNoWake, Woken, 0, Error));
  EXPECT_EQ(Error, 0);
  ASSERT_EQ(Platform::SendTo(A, "ping", 4, AddressB, Error), 4);
  // Poll fills each item's Got with what that socket is ready for; 5000 ms is only an upper limit
  // for the datagram to arrive.
  ASSERT_TRUE(Platform::Poll(Items, 2, Platform::kNoWake, Woken, 5000, Error));
  EXPECT_FALSE(Woken);
  EXPECT_EQ(Items[0].Got, 0u);
  // Masked, since other flags may be set alongside readable on the receiver.
  EXPECT_EQ(Items[1].Got & Platform::kReadable, Platform::kReadable);

  char Buffer[16];
  Platform::TAddress From;
  // ReceiveFrom returns the datagram's length and fills From with the sender's address, whose port
  // must be A's own.
  ASSERT_EQ(Platform::ReceiveFrom(B, Buffer, sizeof Buffer, From, Error), 4);
  EXPECT_EQ(std::string(Buffer, 4), "ping");
  Platform::TAddress AddressA;
  ASSERT_TRUE(Platform::LocalAddress(A, AddressA));
  EXPECT_EQ(From.Port, AddressA.Port);
  // Nothing more: a receive would wait.
  EXPECT_LT(Platform::ReceiveFrom(B, Buffer, sizeof Buffer, From, Error), 0);
  // KindOf maps the platform's error code to a portable kind; an empty receive that returns at
  // once must map to WouldBlock.
  EXPECT_EQ(Platform::KindOf(Error), Platform::TErrorKind::WouldBlock);

  // The same items reused, asking only for kWritable; an idle datagram socket is writable at once.
  Items[0] = {A, Platform::kWritable};
  Items[1] = {B, Platform::kWritable};
  ASSERT_TRUE(Platform::Poll(Items, 2, Platform::kNoWake, Woken, 5000, Error));
  EXPECT_EQ(Items[0].Got, Platform::kWritable);
  EXPECT_EQ(Items[1].Got, Platform::kWritable);
  Platform::CloseSocket(A);
  Platform::CloseSocket(B);
}

}  // namespace
}  // namespace KivTrans2
