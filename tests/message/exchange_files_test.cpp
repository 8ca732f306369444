#include "KivTrans2/message/exchange_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KivTrans2 {
namespace {

// The names as peers and stored files know them; a change here breaks every
// client or server of another build that shares the directory.
TEST(ExchangeFilesTest, NamesOfOneExchange) {
  const std::string Base = "/srv/share/A1234567";
  EXPECT_EQ(RequestWorkingFile(Base), "/srv/share/A1234567.RE1");
  EXPECT_EQ(RequestFile(Base), "/srv/share/A1234567.REQ");
  EXPECT_EQ(AnswerWorkingFile(Base), "/srv/share/A1234567.AN1");
  EXPECT_EQ(AnswerFile(Base), "/srv/share/A1234567.ANS");
  EXPECT_EQ(MarkerFileIn("/srv/share/"), "/srv/share/KivServer.net");
  EXPECT_EQ(RequestFileMask(), "*.REQ");
  EXPECT_EQ(ExtensionMask("AN2"), "*.AN2");
}

TEST(ExchangeFilesTest, FoundFileNamesTakenApart) {
  struct Case {
    const char* Found;        // as the directory listing gives it
    const char* RequestName;  // the stem the answer files take
    const char* Extension;    // as spelled in the listing
  };
  const Case Cases[] = {
      {"A1234567.REQ", "A1234567", ".REQ"},
      {"b0000001.req", "b0000001", ".req"},  // the search ignores case
      {"C7654321.Req", "C7654321", ".Req"},
      {"two.dots.REQ", "two", ".REQ"},  // the stem ends at the first dot
      {".REQ", "", ".REQ"},
      {"noextension", "noextension", ""},
      {"", "", ""},
      {"KivServer.net", "KivServer", ".net"},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(RequestNameOf(C.Found), C.RequestName) << C.Found;
    EXPECT_EQ(ExtensionOf(C.Found), C.Extension) << C.Found;
  }
  // The answer of a request found in the listing.
  EXPECT_EQ(AnswerFile("/d/" + RequestNameOf("A1234567.req")), "/d/A1234567.ANS");
}

TEST(ExchangeFilesTest, ExtensionsCleanedAndWatchedForStaleness) {
  EXPECT_EQ(std::vector<std::string>(std::begin(kCleanedExtensions), std::end(kCleanedExtensions)),
            (std::vector<std::string>{"ANS", "AN1", "AN2", "RE1", "REQ", "NET", "LOG"}));
  // A request file waiting for its server is never stale: only files that
  // nobody will collect go.
  EXPECT_EQ(std::vector<std::string>(std::begin(kStaleCandidateExtensions),
                                     std::end(kStaleCandidateExtensions)),
            (std::vector<std::string>{"ANS", "AN1", "RE1"}));
}

}  // namespace
}  // namespace KivTrans2
