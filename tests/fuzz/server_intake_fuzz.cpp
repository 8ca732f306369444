// Fuzz target: the server's TCP intake. The input is the byte stream one client
// connection sends; the library's line reader cuts it into lines and each line
// goes to the server's request queues (TRequestQueues) and their intake rule,
// as the connection's thread does. An empty line, which the intake ignores,
// stands for a dispatch tick at that point of the stream: the oldest most
// urgent request is taken out and answered, as the server's tick does, by a
// handler that reads it and echoes it, and the answer is read back with the
// client's answer rules. A line that takes the
// request past the request limits (set small here) drops it and ends the
// connection; so does the end of the stream, and the request leaves every list.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KivTrans2/host/net_settings.h"
#include "KivTrans2/host/thread.h"
#include "KivTrans2/message/answer.h"
#include "KivTrans2/message/kiv_errors.h"
#include "KivTrans2/message/line_codec.h"
#include "KivTrans2/server/request_queues.h"
#include "fuzz_support.h"

namespace KivTrans2 {

namespace {

using Fuzz::TRecordingSink;

// The server's side of a request: it answers over TCP.
class TTcpOwner : public TRequestOwner {
 public:
  bool GetUseTCP() const override { return true; }
};

constexpr int kMaxPriorities = 3;
TTcpOwner Owner;
TRequestQueues* Queues = nullptr;

size_t Queued() {
  size_t N = 0;
  for (int P = 1; P <= kMaxPriorities; ++P) N += static_cast<size_t>(Queues->Count(P));
  return N;
}

// Small limits, so that the fuzzer reaches them.
constexpr size_t kFuzzMaxEntries = 24;
constexpr size_t kFuzzMaxBytes = 4096;  // about 24 entries of 100 bytes, with their keeping

// What the connection's request must hold: every line since the latest
// "@request" (or since its latest answer, which releases them) in its stored
// form (a data line as received, "@emptystring" as an empty entry,
// "@cs-end"), and what those entries cost (their bytes and the keeping of
// each).
std::vector<std::string> Stored;
size_t StoredBytes = 0;

// What the handler of the latest tick read from the request.
std::vector<std::string> HandlerRead;
bool HandlerRan = false;

// Answers by reading the whole request and echoing it: entry by entry, or as
// string-list blocks (also the one left open at the end), chosen by the code.
void EchoRequest(TRequest* R) {
  HandlerRan = true;
  HandlerRead.clear();
  FUZZ_CHECK(R->Cursor == 0);
  FUZZ_CHECK(R->Lines == Stored);
  if (R->Code % 2 == 0) {
    while (!R->IsEOF()) {
      HandlerRead.push_back(R->ReadLine());
      R->WriteLine(HandlerRead.back());
    }
  } else {
    while (!R->IsEOF()) {
      const int32_t Before = R->Cursor;
      std::vector<std::string> List;
      R->ReadStringList(List, true);
      FUZZ_CHECK(R->Cursor > Before);
      HandlerRead.insert(HandlerRead.end(), List.begin(), List.end());
      R->WriteStringList(List);
    }
  }
  // Past the end every read raises and moves nothing.
  const int32_t End = R->Cursor;
  bool Raised = false;
  try {
    R->ReadLine();
  } catch (const EKivServerError&) {
    Raised = true;
  }
  FUZZ_CHECK(Raised && R->Cursor == End);
}

// The answer the tick wrote, read the way the client reads it: the wire format
// and its line reader, then the answer rules. It must complete on its last line
// and give back what the handler read.
void CheckAnswer(const TRecordingSink& Sink, const TRequest& R) {
  FUZZ_CHECK(Sink.Lines.size() >= 3);
  FUZZ_CHECK(Sink.Lines.front() == kAnswerLine);
  FUZZ_CHECK(Sink.Lines[1] == MakeCodLine(R.Code));
  FUZZ_CHECK(Sink.Lines.back() == kEndLine);
  const std::string Wire = Fuzz::JoinWireLines(Sink.Lines);
  TAnswer Answer(nullptr);
  std::atomic<int32_t> ReceivedCode{R.Code == 0 ? 1 : 0};
  size_t Read = 0;
  bool Complete = false;
  const auto End = Fuzz::ReadStreamLines(
      reinterpret_cast<const uint8_t*>(Wire.data()), Wire.size(), [&](std::string Line) {
        ++Read;
        Complete = ApplyAnswerLine(Answer, ReceivedCode, R.Code, std::move(Line));
        return !Complete;
      });
  FUZZ_CHECK(End == Fuzz::TStreamEnd::Closed);
  FUZZ_CHECK(Complete && Read == Sink.Lines.size());
  std::vector<std::string> Texts;
  if (R.Code % 2 == 0) {
    Answer.CopyToList(Texts);
  } else {
    while (!Answer.IsEOF()) {
      std::vector<std::string> List;
      Answer.ReadStringList(List, true);
      Texts.insert(Texts.end(), List.begin(), List.end());
    }
  }
  FUZZ_CHECK(Texts == HandlerRead);
}

// The dispatch tick, as the server answers over TCP: the answer's frame
// around what the handler writes, then the request leaves its queue.
void Tick(TRecordingSink& Sink) {
  int Priority = 0;
  const std::shared_ptr<TRequest> R = Queues->Next(Priority, true);
  if (!R) return;
  Sink.WriteLine(kAnswerLine);
  Sink.WriteLine(MakeCodLine(R->Code));
  R->GoTopLine();
  EchoRequest(R.get());
  Sink.WriteLine(kEndLine);
  // An answered request that is queued nowhere else is released.
  FUZZ_CHECK(Queues->Finish(Priority, R));
}

}  // namespace
}  // namespace KivTrans2

using namespace KivTrans2;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetMainThread();
  SetBroadcastTarget("127.255.255.255");  // nothing is sent; kept on loopback all the same
  SetMaxLineLength(Fuzz::kFuzzMaxLineLength);
  SetMaxRequestEntries(kFuzzMaxEntries);
  SetMaxRequestBytes(kFuzzMaxBytes);
  Queues = new TRequestQueues(kMaxPriorities);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > Fuzz::kMaxStreamBytes) return -1;
  // The connection's request, as the server makes it when a client connects.
  auto Sink = std::make_shared<TRecordingSink>();
  auto R = std::make_shared<TRequest>(&Owner);
  R->Peer = Sink;
  Stored.clear();
  StoredBytes = 0;
  Fuzz::ReadStreamLines(Data, Size, [&](std::string Line) {
    if (Line.empty()) {
      // A dispatch tick.
      const size_t Before = Queued();
      Sink->Lines.clear();
      HandlerRan = false;
      Tick(*Sink);
      FUZZ_CHECK(HandlerRan == (Before > 0));
      if (HandlerRan) {
        FUZZ_CHECK(Queued() == Before - 1);
        CheckAnswer(*Sink, *R);
        // An answered request holds nothing any more.
        FUZZ_CHECK(R->Lines.empty());
        Stored.clear();
        StoredBytes = 0;
      }
    } else {
      const bool IsRequest = Line == kRequestLine, IsEnd = Line == kEndLine;
      if (IsRequest) {
        Stored.clear();
        StoredBytes = 0;
      }
      std::optional<std::string> Entry;
      if (IsDataLine(Line) || Line == kCsEndLine) Entry = Line;
      if (Line == kEmptyStringLine) Entry = "";
      const size_t Cost = Entry ? Entry->size() + kRequestEntryOverhead : 0;
      const bool Over = Entry && (Stored.size() + 1 > MaxRequestEntries() ||
                                  StoredBytes + Cost > MaxRequestBytes());
      if (Entry && !Over) {
        Stored.push_back(*Entry);
        StoredBytes += Cost;
      }
      const bool Kept = Queues->IntakeLineForTest(R, std::move(Line));
      FUZZ_CHECK(Kept == !Over);
      if (!Kept) {
        // Dropped from every list and emptied; the connection closes.
        FUZZ_CHECK(R->Lines.empty() && Queued() == 0 && Queues->IncomingCount() == 0);
        return false;
      }
      FUZZ_CHECK(R->Lines == Stored);
      // "@request" takes the request out of every queue and registers it as
      // incoming; "@end" queues it, once, and ends that.
      if (IsRequest) FUZZ_CHECK(Queued() == 0 && Queues->IncomingCount() == 1);
      if (IsEnd) FUZZ_CHECK(Queued() == 1 && Queues->IncomingCount() == 0);
    }
    // The lists as the rules leave them: the request at most once in the
    // incoming list, never in the unserved queue 0, and queued at most once.
    FUZZ_CHECK(Queues->ListsHoldOnly(R.get()) && Queued() <= 1);
    FUZZ_CHECK(Queues->PlacesAgreeForTest());
    return true;
  });
  // The connection has ended, as the server handles it: nothing is left
  // listed, and nothing counted against the server's budget.
  Queues->Delete(R.get());
  FUZZ_CHECK(Queues->Idle() && Queues->IncomingCount() == 0 && Queues->HeldBytes() == 0);
  return 0;
}
