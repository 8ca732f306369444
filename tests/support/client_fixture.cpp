/*
 * Builds the fixture's connection and clients and logs each client event as text, in arrival
 * order.
 */
#include "support/client_fixture.h"

#include "KivTrans2/host/main_thread.h"

namespace KivTrans2::Testing {

void TClientFixture::SetUp() {
  // Form is passed as owner, so nothing here deletes the connection or clients.
  Conn = new TKivConnection(&Form);
  Conn->SetName("Connection1");
  Conn->SetHost("127.0.0.1");
  Client = MakeClient("Client1");
}

TKivClient* TClientFixture::MakeClient(const std::string& Name) {
  auto* C = new TKivClient(&Form);
  C->SetName(Name);
  C->SetConnection(Conn);
  C->OnAnswer = [this, Name](TKivClient* Sender, bool& Success) {
    EXPECT_TRUE(IsMainThread());
    EXPECT_EQ(Sender->Answer().Cursor, 0) << Name;
    std::vector<std::string> Read;
    while (!Sender->IsEOF()) Read.push_back(Sender->ReadLine());
    // Reading moved the cursor to the end; GoTopLine puts it back on the first line.
    Sender->GoTopLine();
    Events.push_back(Name + " answer " + (Read.empty() ? "" : Read.front()));
    Answers.push_back(Read);
    if (FailAnswers) Success = false;
  };
  C->OnTimeOut = [this, Name](TKivClient*, bool& GiveUp, bool Coming) {
    EXPECT_TRUE(IsMainThread());
    // The logged GiveUp is the value passed in, before this handler may clear it.
    Events.push_back(Name + " timeout " + BoolToText(GiveUp) + " " + BoolToText(Coming));
    if (KeepWaiting > 0) {
      --KeepWaiting;
      GiveUp = false;
    }
  };
  C->OnTransEnd = [this, Name](TKivClient*, bool Success) {
    EXPECT_TRUE(IsMainThread());
    Events.push_back(Name + " end " + BoolToText(Success));
  };
  return C;
}

bool TClientFixture::WaitEvents(size_t Count, int TimeoutMs) {
  // Pumps the main thread's messages so events posted there can run.
  return ProcessMessagesUntil([&] { return Events.size() >= Count; }, TimeoutMs);
}

}  // namespace KivTrans2::Testing
