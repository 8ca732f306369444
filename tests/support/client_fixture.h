// Test support: a connection and clients on it whose every event is logged as
// text, in order, for tests of the client side over either transport.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KivTrans2/client/kiv_client.h"
#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/host/component.h"

namespace KivTrans2::Testing {

// Conn ("Connection1", host 127.0.0.1) and Client ("Client1") on it, owned by
// Form. The events of every client made by MakeClient are logged as
//   "<name> answer <first line, or nothing>", "<name> timeout <GiveUp> <Coming>",
//   "<name> end <Success>"
// and each answer's lines as ReadLine gives them go to Answers. Every event
// must arrive on the main thread with the answer's cursor on its first line.
class TClientFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  TKivClient* MakeClient(const std::string& Name);
  // Pumps the main thread until Count events have arrived (at most TimeoutMs).
  bool WaitEvents(size_t Count, int TimeoutMs = 15000);

  TOwnerComponent Form;
  TKivConnection* Conn = nullptr;
  TKivClient* Client = nullptr;
  std::vector<std::string> Events;
  std::vector<std::vector<std::string>> Answers;
  // OnAnswer turns the outcome into a failure.
  bool FailAnswers = false;
  // OnTimeOut keeps waiting this many more times.
  int KeepWaiting = 0;
};

}  // namespace KivTrans2::Testing
