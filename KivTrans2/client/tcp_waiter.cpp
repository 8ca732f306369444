// The TCP answer wait: the answer's lines read from the connection, the budget,
// the give-up rule; OnAnswer and OnTransEnd of an answered exchange are left to
// the thread, which queues them on the main thread in one visit.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "KivTrans2/client/answer_waiter.h"
#include "KivTrans2/client/kiv_client.h"
#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/host/net_errors.h"
#include "KivTrans2/host/net_settings.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/tcp_client.h"
#include "KivTrans2/message/entry_budget.h"
#include "KivTrans2/message/line_codec.h"

namespace KivTrans2 {

void TKivTransWaitForAnswerThread::TTcpWaiter::Wait() {
  bool Over = false;
  try {
    Over = Receive();
  } catch (const ELineTooLong&) {
    CloseOversized();
  } catch (...) {
    // The connection closed or failed, the code did not convert, or a handler
    // raised: the exchange ends without an accepted answer.
    FThread.ReleaseBusy();
  }
  if (Over || FThread.FCancelled) return;
  FThread.DeliverOnTransEndQuietly(false);
}

bool TKivTransWaitForAnswerThread::TTcpWaiter::Receive() {
  TKivConnection& Conn = *FThread.FExchange.Connection;
  TTcpClient& Tcp = *Conn.FTCPClient;
  const TEntryBudget Budget(MaxAnswerEntries(), MaxAnswerBytes());
  TAnswer& Answer = FThread.FExchange.Client->Answer();
  FBytes = 0;
  for (const std::string& Entry : Answer.Lines) FBytes += Entry.size();
  // Held for the whole answer, so its lines are read without the client's lock.
  const std::shared_ptr<Net::TStreamSocket> Socket = Tcp.ReadingSocket();
  for (;;) {
    std::string Line = Tcp.ReadLnFrom(*Socket, NextWindow(Conn.AnswerTimeout()));
    if (FThread.FCancelled) return true;
    if (Tcp.ReadLnTimedOut()) {
      const TWindowEnd End = WindowEnded();
      if (End == TWindowEnd::GoOn) continue;
      return End == TWindowEnd::Cancelled;
    }
    if (TakeLine(std::move(Line))) return true;
    if (!Budget.Within(Answer.Lines.size(), FBytes)) {
      std::vector<std::string>().swap(Answer.Lines);
      CloseOversized();
      return false;
    }
  }
}

int TKivTransWaitForAnswerThread::TTcpWaiter::NextWindow(int Window) {
  TExchange& Exchange = FThread.FExchange;
  if (Exchange.HandedOverMs == 0) return Window;
  // Handed over while the thread waited on the socket: the first window began
  // then.
  const int64_t Left = Exchange.HandedOverMs + Window - TickCountMs();
  Exchange.HandedOverMs = 0;
  return static_cast<int>(std::max<int64_t>(Left, Window > 0 ? 1 : 0));
}

TKivTransWaitForAnswerThread::TTcpWaiter::TWindowEnd
TKivTransWaitForAnswerThread::TTcpWaiter::WindowEnded() {
  TAnswer& Answer = FThread.FExchange.Client->Answer();
  // Give up when not a single line came in this window.
  bool GiveUpFlag = !Answer.LineArrived.load();
  FThread.DeliverOnTimeOut(GiveUpFlag);
  if (FThread.FCancelled) return TWindowEnd::Cancelled;
  Answer.LineArrived = false;
  if (!GiveUpFlag) return TWindowEnd::GoOn;
  FThread.GiveUp();
  FThread.ReleaseBusy();
  return TWindowEnd::GaveUp;
}

bool TKivTransWaitForAnswerThread::TTcpWaiter::TakeLine(std::string Line) {
  const TExchange& Exchange = FThread.FExchange;
  TAnswer& Answer = Exchange.Client->Answer();
  Answer.LineArrived = true;
  const size_t Before = Answer.Lines.size();
  if (ApplyAnswerLine(Answer, Exchange.Connection->FReceivedCode, Exchange.SentCode,
                      std::move(Line))) {
    DeliverAnswer();
    return true;
  }
  if (Answer.Lines.empty())
    FBytes = 0;
  else if (Answer.Lines.size() > Before)
    FBytes += Answer.Lines.back().size();
  return false;
}

void TKivTransWaitForAnswerThread::TTcpWaiter::DeliverAnswer() {
  const TExchange& Exchange = FThread.FExchange;
  bool Success = true;
  Exchange.Client->Answer().GoTopLine();
  // Disconnected now; the socket itself closes after the events are queued.
  if (Exchange.AutoConnect) FThread.FCloseAfterDelivery = Exchange.Connection->DisconnectLater();
  FThread.ReleaseBusy();
  // Queued on the main thread by the thread once the exchange is over, without
  // waiting there for them.
  FThread.FAnsweredSuccess = Success;
}

void TKivTransWaitForAnswerThread::TTcpWaiter::CloseOversized() {
  try {
    FThread.FExchange.Connection->Disconnect();
  } catch (...) {
    // OnDisconnected raised; the connection is closed all the same.
  }
  FThread.ReleaseBusy();
}

}  // namespace KivTrans2
