/*
 * Tests TRequest, which reads a request's entries one at a time or as a block ending at "@cs-end",
 * and writes answer lines. Answers go to the shared Peer sink or to AnswerFile, and the owner's
 * GetUseTCP picks between them. The fixture wires a fake owner, a recording sink and a temp
 * directory into one request. Data lines carry a marker byte that reads strip and WriteLine adds,
 * while control lines pass unchanged. Failure cases compare the exact EKivServerError messages.
 */
#include "KivTrans2/message/request.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KivTrans2/host/exceptions.h"
#include "KivTrans2/host/files.h"
#include "KivTrans2/message/kiv_errors.h"
#include "support/expect.h"
#include "support/temp_dir.h"

namespace KivTrans2 {
namespace {

// A data line built by hand: the marker byte, then the text.
std::string Data(const std::string& Text) {
  // Only a leading marker byte is stripped on reading, so Data("\xD7x") reads back as "\xD7x" with
  // its second marker kept.
  return "\xD7" + Text;
}

using Lines = std::vector<std::string>;

// A fake owner whose GetUseTCP returns a field that tests flip between writes to move the request
// between TCP and file mode.
class TFakeServer : public TRequestOwner {
 public:
  bool UseTCP = true;
  bool GetUseTCP() const override { return UseTCP; }
};

// Records the lines written to it; can be told to fail like a broken connection.
class TRecordingSink : public TLineSink {
 public:
  Lines Written;
  bool Broken = false;
  void WriteLine(const std::string& Line) override {
    // It throws before recording, so Written only ever holds lines that were written successfully.
    if (Broken) throw EInOutError("connection reset");
    Written.push_back(Line);
  }
};

using Testing::MessageOf;

class RequestTest : public testing::Test {
 protected:
  // The request and the fixture share one sink, so tests inspect Sink->Written to see what reached
  // the peer.
  RequestTest() { Request.Peer = Sink; }

  // Switches the request to FS mode with a fresh answer file.
  void OpenAnswerFile() {
    // File mode needs both conditions: UseTCP false and an open AnswerFile.
    Server.UseTCP = false;
    FileName = Dir.File("A0000125.AN1");
    Request.AnswerFile = std::make_unique<TTextFileWriter>(FileName);
  }

  // Closing flushes the file before it is read back. Afterwards AnswerFile is closed, so later
  // file-mode writes fail with "Answer file is not open".
  Lines CloseAnswerFile() {
    Request.AnswerFile->Close();
    return LoadTextLines(FileName);
  }

  TFakeServer Server;
  std::shared_ptr<TRecordingSink> Sink = std::make_shared<TRecordingSink>();
  // Server is declared above Request, so &Server already points at a constructed owner when
  // Request is built.
  TRequest Request{&Server};
  Testing::TTempDir Dir;
  std::string FileName;
};

TEST_F(RequestTest, NewRequestIsEmpty) {
  EXPECT_EQ(Request.Priority, 1);
  EXPECT_EQ(Request.Code, 0);
  EXPECT_EQ(Request.Cursor, 0);
  EXPECT_TRUE(Request.IsEOF());
  EXPECT_EQ(MessageOf<EKivServerError>([&] { Request.ReadLine(); }),
            "ReadLine error. Request has reached the end");
  // A failed read leaves Cursor where it was.
  EXPECT_EQ(Request.Cursor, 0);
}

TEST_F(RequestTest, ReadLineGivesTheTextOfEachEntry) {
  // Entries without the marker read back unchanged: "" gives "", and "@cs-end" and "@x" give
  // themselves.
  Request.Lines = {Data("abc"), "", Data(""), "@cs-end", Data("\xD7x"), Data("@end"), "@x"};
  const Lines Expected = {"abc", "", "", "@cs-end", "\xD7x", "@end", "@x"};
  for (const std::string& Text : Expected) {
    ASSERT_FALSE(Request.IsEOF());
    EXPECT_EQ(Request.ReadLine(), Text);
  }
  EXPECT_TRUE(Request.IsEOF());
  EXPECT_EQ(MessageOf<EKivServerError>([&] { Request.ReadLine(); }),
            "ReadLine error. Request has reached the end");
  // Cursor is 7 after seven successful reads. The failed eighth read does not advance it.
  EXPECT_EQ(Request.Cursor, 7);

  Request.GoTopLine();
  EXPECT_EQ(Request.Cursor, 0);
  EXPECT_EQ(Request.ReadLine(), "abc");
}

TEST_F(RequestTest, ReadStringListStopsBehindTheClosingLine) {
  Request.Lines = {Data("a"), Data("b"), "@cs-end", Data("c")};
  Lines List = {"kept"};
  // With false the existing items are kept and entries are appended. The closing line is consumed,
  // so Cursor 3 points at "c".
  Request.ReadStringList(List, false);
  EXPECT_EQ(List, (Lines{"kept", "a", "b"}));
  EXPECT_EQ(Request.Cursor, 3);
  EXPECT_EQ(Request.ReadLine(), "c");
}

TEST_F(RequestTest, ReadStringListBlocks) {
  struct Case {
    const char* Name;
    Lines Entries;
    Lines List;
    int32_t Cursor;
  };
  // Cursor counts every consumed entry, including the closing line. Without a closing line the
  // block ends at the last entry with no error.
  const Case Cases[] = {
      {"closing line only", {"@cs-end", Data("z")}, {}, 1},
      {"empty entries", {Data(""), "", "@cs-end"}, {"", ""}, 3},
      // A client's own control line in a request file loses its first byte.
      {"foreign control line", {"@x", "@cs-end"}, {"x"}, 2},
      {"open block", {Data("a"), Data("b")}, {"a", "b"}, 2},
      {"open block of one entry", {"@x"}, {"x"}, 1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Request.Lines = C.Entries;
    Request.GoTopLine();
    Lines List = {"old"};
    Request.ReadStringList(List, true);
    EXPECT_EQ(List, C.List);
    EXPECT_EQ(Request.Cursor, C.Cursor);
  }
}

TEST_F(RequestTest, ReadStringListAtTheEnd) {
  Request.Lines = {"@cs-end"};
  // A Cursor equal to the entry count (1 here) reads as the end.
  Request.Cursor = 1;
  Lines List = {"old"};
  EXPECT_EQ(MessageOf<EKivServerError>([&] { Request.ReadStringList(List, false); }),
            "ReadStringList error. Request has reached the end");
  EXPECT_EQ(List, Lines{"old"});
  // With the empty-first flag the list is emptied before the check.
  EXPECT_EQ(MessageOf<EKivServerError>([&] { Request.ReadStringList(List, true); }),
            "ReadStringList error. Request has reached the end");
  EXPECT_TRUE(List.empty());
  EXPECT_EQ(Request.Cursor, 1);
}

TEST_F(RequestTest, CursorOutsideTheEntriesReadsAsTheEnd) {
  Request.Lines = {Data("a")};
  // A negative Cursor also counts as the end, not as an index.
  Request.Cursor = -1;
  EXPECT_TRUE(Request.IsEOF());
  EXPECT_THROW(Request.ReadLine(), EKivServerError);
}

TEST_F(RequestTest, WritesGoToThePeerOverTCP) {
  Request.WriteLine("abc");
  Request.WriteLine("");
  Request.WriteLine("@end");
  Request.WriteControlLine("@mine");
  // Even an empty list writes its closing "@cs-end".
  Request.WriteStringList({});
  Request.WriteStringList({"a", ""});
  // A CR followed by another byte is allowed over TCP. In file mode the same text is rejected.
  Request.WriteLine("a\rb");  // safe on TCP: the reader drops only a CR before LF
  EXPECT_EQ(Sink->Written, (Lines{Data("abc"), Data(""), Data("@end"), "@mine", "@cs-end",
                                  Data("a"), Data(""), "@cs-end", Data("a\rb")}));
}

TEST_F(RequestTest, WritesGoToTheAnswerFileInFSMode) {
  OpenAnswerFile();
  Request.WriteLine("abc");
  Request.WriteLine("");
  Request.WriteControlLine("@mine");
  Request.WriteStringList({"a", ""});
  EXPECT_EQ(CloseAnswerFile(),
            (Lines{Data("abc"), Data(""), "@mine", Data("a"), Data(""), "@cs-end"}));
  // In file mode the peer gets nothing, even though Peer is set.
  EXPECT_TRUE(Sink->Written.empty());
}

TEST_F(RequestTest, TheSinkIsChosenAtEachWrite) {
  OpenAnswerFile();
  // Both sinks are open here, and each write reads UseTCP again.
  Server.UseTCP = true;
  Request.WriteLine("tcp");
  Server.UseTCP = false;
  Request.WriteLine("file");
  EXPECT_EQ(Sink->Written, Lines{Data("tcp")});
  EXPECT_EQ(CloseAnswerFile(), Lines{Data("file")});
}

TEST_F(RequestTest, WritesWithoutAnOpenSinkAreRejected) {
  // Over TCP a missing Peer gives "no connection".
  Request.Peer.reset();
  EXPECT_EQ(MessageOf<EKivServerError>([&] { Request.WriteLine("x"); }),
            "Answer write error. Request has no connection");

  Server.UseTCP = false;  // no answer file at all
  EXPECT_EQ(MessageOf<EKivServerError>([&] { Request.WriteControlLine("@x"); }),
            "Answer write error. Answer file is not open");

  OpenAnswerFile();
  CloseAnswerFile();  // outside OnRequest the file is closed
  EXPECT_EQ(MessageOf<EKivServerError>([&] { Request.WriteStringList({}); }),
            "Answer write error. Answer file is not open");

  // A null owner is reported before the mode is checked.
  TRequest Orphan(nullptr);
  EXPECT_EQ(MessageOf<EKivServerError>([&] { Orphan.WriteLine("x"); }),
            "Answer write error. Request has no server");
}

TEST_F(RequestTest, TextThatWouldSplitAtTheClientIsRejected) {
  struct Case {
    bool UseTCP;
    std::function<void(TRequest&)> Write;
    std::string Message;
  };
  const Case Cases[] = {
      {true, [](TRequest& R) { R.WriteLine("a\nb"); }, "Line break in text passed to WriteLine"},
      {false, [](TRequest& R) { R.WriteLine("a\nb"); }, "Line break in text passed to WriteLine"},
      {false, [](TRequest& R) { R.WriteLine("a\rb"); }, "Line break in text passed to WriteLine"},
      {true, [](TRequest& R) { R.WriteControlLine("@x\n"); },
       "Line break in text passed to WriteControlLine"},
      {false, [](TRequest& R) { R.WriteControlLine("@x\r"); },
       "Line break in text passed to WriteControlLine"},
      {true,
       [](TRequest& R) {
         // The whole list is checked before any item is written, so "ok" never goes out.
         R.WriteStringList({"ok", "a\nb"});
       },
       "Line break in text passed to WriteStringList"},
  };
  OpenAnswerFile();
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Message);
    Server.UseTCP = C.UseTCP;
    EXPECT_EQ(MessageOf<EKivServerError>([&] { C.Write(Request); }), C.Message);
  }
  // Nothing reached either sink, not even the good item of the string list.
  EXPECT_TRUE(Sink->Written.empty());
  EXPECT_TRUE(CloseAnswerFile().empty());
}

TEST_F(RequestTest, SinkFailuresPassThrough) {
  Sink->Broken = true;
  // The sink's EInOutError reaches the caller as it is, not wrapped in EKivServerError.
  EXPECT_EQ(MessageOf<EInOutError>([&] { Request.WriteLine("x"); }), "connection reset");
}

}  // namespace
}  // namespace KivTrans2
