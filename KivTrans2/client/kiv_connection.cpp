// TKivConnection: settings, the TCP connection, and sending a request over TCP
// or as a request file.
#include "KivTrans2/client/kiv_connection.h"

#include "KivTrans2/client/kiv_client.h"
#include "KivTrans2/client/wait_thread.h"
#include "KivTrans2/host/files.h"
#include "KivTrans2/host/net_errors.h"
#include "KivTrans2/host/share_fs.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/tcp_client.h"
#include "KivTrans2/host/thread.h"
#include "KivTrans2/host/udp.h"
#include "KivTrans2/message/exchange_files.h"
#include "KivTrans2/message/kiv_errors.h"
#include "KivTrans2/message/line_codec.h"

namespace KivTrans2 {

namespace {

std::atomic<int32_t> gRequestCounter{0};

// The reference behaviour (the Windows builds) lets Blocking make Request wait
// for the answer; the Linux build never waits.
#if defined(KIVTRANS2_VARIANT_win1) || defined(KIVTRANS2_VARIANT_win2)
constexpr bool kBlockingWaits = true;
#else
constexpr bool kBlockingWaits = false;
#endif

// Attempts at a request name that no other client is using in the directory.
constexpr int kNameAttempts = 32;

std::string NewRequestName() {
  return MakeRequestName([](int N) { return Random(N); }, "");
}

}  // namespace

// The request's lines gathered for one write to the TCP client.
class KIV_LOCAL TKivConnection::TGatherSink : public TLineSink {
 public:
  explicit TGatherSink(TKivConnection& Connection) : FConnection(Connection) {}
  void WriteLine(const std::string& Line) override { FConnection.Gather({}, Line); }
  void WriteMarkedLine(char Marker, const std::string& Text) override {
    FConnection.Gather(std::string_view(&Marker, 1), Text);
  }
  void Flush() override { FConnection.WriteGathered(); }

 private:
  TKivConnection& FConnection;
};

int32_t RequestCounter() {
  return gRequestCounter.load();
}
void SetRequestCounter(int32_t Value) {
  gRequestCounter = Value;
}

TKivConnection::TKivConnection(TComponent* AOwner)
    : TComponent(AOwner), FGatherSink(std::make_unique<TGatherSink>(*this)) {
  SetPort(2000);  // only stores: the mode is not TCP yet
  FUseTCP = false;
  SetUseTCP(true);
}

TKivConnection::~TKivConnection() {
  FDestroying = true;
  for (auto& T : FRetired) T->Cancel();
  if (FWaitThread) FWaitThread->Cancel();
  FRetired.clear();
  FWaitThread.reset();
}

void TKivConnection::CreateNetworkComponents() {
  FTCPClient = std::make_shared<TTcpClient>();
  FTCPClient->OnConnected = [this](TTcpClient* Sender) { TCPClientOnConnected(Sender); };
  FTCPClient->OnDisconnected = [this](TTcpClient* Sender) { TCPClientOnDisconnected(Sender); };
  FTCPClient->SetPort(FPort);
  FUDPClient = std::make_unique<TUdpClient>();
  FUDPClient->SetBroadcastEnabled(true);
  FUDPClient->SetPort(FPort);
  FComponentsCreated = true;
}

// --- Settings -------------------------------------------------------------------------

void TKivConnection::SetUseTCP(bool Value) {
  FUseTCP = Value;
  if (!Designing() && Value && !FComponentsCreated) CreateNetworkComponents();
}

void TKivConnection::SetPort(int Value) {
  FPort = Value;
  if (!Designing() && FUseTCP && FComponentsCreated) {
    FTCPClient->SetPort(Value);
    FUDPClient->SetPort(Value);
  }
}

void TKivConnection::SetHost(const std::string& Value) {
  FHost = Value;
  if (!Designing() && FUseTCP && FComponentsCreated) {
    FTCPClient->SetHost(Value);
    FUDPClient->SetHost(Value);
  }
}

std::string TKivConnection::GetServerDir() const {
  return WithTrailingDelimiter(FServerDir);
}

// --- The TCP connection -------------------------------------------------------------

void TKivConnection::Connect() {
  if (!FUseTCP) return;
  if (!FComponentsCreated) CreateNetworkComponents();
  FTCPClient->SetHost(FHost);
  FTCPClient->SetPort(FPort);
  try {
    FTCPClient->Connect();
  } catch (const ETcpAlreadyConnected&) {
    Disconnect();
    try {
      FTCPClient->Connect();
    } catch (const ESocketError&) {
      throw ETCPError("Could not establish TCP connection");
    }
  } catch (const ESocketError&) {
    throw ETCPError("Could not establish TCP connection");
  }
}

void TKivConnection::Disconnect() {
  if (!FUseTCP || !FTCPClient) return;
  FTCPClient->Disconnect();
}

std::shared_ptr<Net::TStreamSocket> TKivConnection::DisconnectLater() {
  if (!FUseTCP || !FTCPClient) return nullptr;
  return FTCPClient->DisconnectLater();
}

bool TKivConnection::Connected() const {
  return FTCPClient && FTCPClient->Connected();
}

void TKivConnection::TCPClientOnConnected(TTcpClient* Sender) {
  if (OnConnected && !FDestroying) OnConnected(Sender);
}

void TKivConnection::TCPClientOnDisconnected(TTcpClient* Sender) {
  // The exchange in progress ends by itself when its connection closes, and
  // releases the busy flag then; clearing it here could free the flag of a
  // new exchange that is reconnecting.
  if (OnDisconnected && !FDestroying) OnDisconnected(Sender);
}

// --- Sending a request ----------------------------------------------------------------

void TKivConnection::ReleaseBusy(uint64_t Id) {
  uint64_t Expected = Id;
  FBusyOwner.compare_exchange_strong(Expected, 0);
}

void TKivConnection::Request(TKivClient* Client) {
  AssertMainThread("TKivConnection::Request");
  auto InUse = [&] {
    return EAlreadyWorking("Connection \"" + Name() + "\" is in use by client \"" +
                           (FClient ? FClient->Name() : std::string()) + "\"");
  };
  if (FBusyOwner.load() != 0) throw InUse();
  const uint64_t Id = ++FLastExchange;
  uint64_t Idle = 0;
  if (!FBusyOwner.compare_exchange_strong(Idle, Id)) throw InUse();
  FClient = Client;
  FreeNotification(Client);

  TExchange Exchange;
  Exchange.Connection = this;
  Exchange.Client = Client;
  Exchange.Id = Id;
  Exchange.UseTCP = FUseTCP;
  Exchange.AutoConnect = FAutoConnect;
  Exchange.ServerDir = GetServerDir();
  try {
    if (FUseTCP)
      RequestTCP(Client, Exchange.SentCode);
    else
      RequestFS(Client, Exchange.RequestBase);
  } catch (...) {
    ReleaseBusy(Id);
    throw;
  }
  if (FWaitThread && FWaitThread->Idle()) {
    // The previous exchange is over: its thread awaits this one, so a request
    // costs no thread start.
    std::erase_if(FRetired, [](const auto& T) { return T->Reapable(); });
    FWaitThread->Reuse(std::move(Exchange));
  } else {
    DisposeWaitThreads();
    FWaitThread = std::make_unique<TKivTransWaitForAnswerThread>(std::move(Exchange));
    FWaitThread->Start();
  }
  if (kBlockingWaits && FBlocking) {
    FWaitThread->Finish();
    FWaitThread->WaitFor();
    FWaitThread->WaitForDelivery();
  }
}

void TKivConnection::DisposeWaitThreads() {
  // Earlier threads that were still delivering an event when this connection
  // was used again from inside that event; gone once they have ended.
  std::erase_if(FRetired, [](const auto& T) { return T->Reapable(); });
  if (!FWaitThread) return;
  // It ends once its exchange is over instead of awaiting another.
  FWaitThread->Finish();
  if (FWaitThread->Delivering()) {
    // Called from inside one of its events: it cannot end before we return.
    FRetired.push_back(std::move(FWaitThread));
    return;
  }
  FWaitThread->WaitFor();  // its exchange is over; it may still deliver its last events
  FWaitThread.reset();
}

void TKivConnection::RequestTCP(TKivClient* Client, int32_t& SentCode) {
  if (FAutoConnect) {
    try {
      Connect();
    } catch (...) {
      throw ETCPError("Could not establish TCP connection");
    }
  } else {
    try {
      FTCPClient->CheckForDisconnect();
    } catch (...) {
      throw ETCPError(Name() + " is not connected.");
    }
  }
  FGathered.clear();
  FGatherOn = std::this_thread::get_id();
  struct TEndGathering {
    TKivConnection* Connection;
    ~TEndGathering() { Connection->FGatherOn = std::thread::id(); }
  } EndGathering{this};
  try {
    Gather({}, kRequestLine);
    SentCode = gRequestCounter.fetch_add(1);
    Gather({}, MakeCodLine(SentCode));
    Gather({}, MakePriorLine(Client->Priority()));
    if (Client->OnRequest) Client->OnRequest(Client);
    Gather({}, kEndLine);
    WriteGathered();
    FTCPClient->Flush();
  } catch (...) {
    FGathered.clear();
    // Leave no half request behind: the server drops what it got when the
    // connection closes.
    FTCPClient->Disconnect();
    // A server that takes nothing of the request is as good as none.
    try {
      throw;
    } catch (const ESendTimeout&) {
      throw ETCPError("Could not send the request: the server takes no data");
    }
  }
}

void TKivConnection::Gather(std::string_view Head, const std::string& Line) {
  FGathered += Head;
  FGathered += Line;
  FGathered += "\r\n";
  if (FGathered.size() >= kGatherBytes) WriteGathered();
}

void TKivConnection::WriteGathered() {
  if (FGathered.empty()) return;
  // The lines as one: the TCP client ends it with the last line's CR LF.
  FGathered.resize(FGathered.size() - 2);
  FTCPClient->WriteLine(FGathered);
  FGathered.clear();
}

void TKivConnection::RequestFS(TKivClient* Client, std::string& RequestBase) {
  const std::string Dir = GetServerDir();
  // Created exclusively, so two clients that draw the same name never write
  // into one file.
  std::string Base;
  for (int Attempt = 1;; ++Attempt) {
    Base = Dir + NewRequestName();
    try {
      FRequestFile = std::make_unique<TTextFileWriter>(RequestWorkingFile(Base), true);
      break;
    } catch (const EInOutError&) {
      if (Attempt < kNameAttempts && FileExists(RequestWorkingFile(Base))) continue;
      throw EFileSystemError("Could not create request file");
    }
  }
  FRequestBase = Base;
  try {
    FRequestFile->WriteLn(MakePriorLine(Client->Priority()));
    if (Client->OnRequest) Client->OnRequest(Client);
    FRequestFile->Close();
    FRequestFile.reset();
    // Publish without replacing a request of another client. Another name is
    // taken only when the name is in use; a request that may have been
    // published is never published again (PublishFile looks before it
    // reports a failure).
    std::string Published = Base;
    for (int Attempt = 1;; ++Attempt) {
      const TPublishResult Result = PublishFile(RequestWorkingFile(Base), RequestFile(Published));
      if (Result == TPublishResult::Published) break;
      if (Result == TPublishResult::Failed || Attempt >= kNameAttempts)
        throw EFileSystemError("Could not create request file");
      Published = Dir + NewRequestName();
    }
    FRequestBase = Published;
    RequestBase = Published;
  } catch (...) {
    FRequestFile.reset();
    DeleteFile(RequestWorkingFile(Base));
    throw;
  }
}

TLineSink& TKivConnection::RequestSink(const char* Operation) {
  if (FUseTCP) {
    if (FGatherOn.load() == std::this_thread::get_id()) return *FGatherSink;
    return *FTCPClient;
  }
  if (!FRequestFile)
    throw EKivClientError(std::string(Operation) + " error. No request file is open");
  return *FRequestFile;
}

void TKivConnection::WriteLine(const std::string& S) {
  const bool Tcp = FUseTCP;
  if (ContainsLineBreak(S, Tcp)) throw EKivClientError(LineBreakMessage("WriteLine"));
  TLineSink& Sink = RequestSink("WriteLine");
  if (Tcp)
    WriteClientTcpDataLine(Sink, S);
  else
    WriteDataLine(Sink, S);
}

void TKivConnection::WriteControlLine(const std::string& S) {
  if (ContainsLineBreak(S, FUseTCP)) throw EKivClientError(LineBreakMessage("WriteControlLine"));
  RequestSink("WriteControlLine").WriteLine(S);
}

// --- Clients going away ---------------------------------------------------------------

void TKivConnection::CancelExchangesOf(TKivClient* Client) {
  auto Stop = [&](std::unique_ptr<TKivTransWaitForAnswerThread>& T) {
    if (!T || T->Client() != Client) return;
    T->Cancel();
    // A client destroyed inside its own event: the thread stops touching it
    // once the event returns and is reaped later.
    if (T->Delivering()) {
      FRetired.push_back(std::move(T));
      return;
    }
    T.reset();
  };
  Stop(FWaitThread);
  for (auto& T : FRetired)
    if (T && !T->Delivering() && T->Client() == Client) {
      T->Cancel();
      T->WaitFor();
    }
  if (FClient == Client) FClient = nullptr;
}

void TKivConnection::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove && AComponent == FClient) FClient = nullptr;
}

// --- Published properties ---------------------------------------------------------------

const TComponentClass& TKivConnection::Class() {
  auto Self = [](const TComponent& C) -> const TKivConnection& {
    return static_cast<const TKivConnection&>(C);
  };
  auto Mut = [](TComponent& C) -> TKivConnection& { return static_cast<TKivConnection&>(C); };
  static const TComponentClass Info{
      "TKivConnection",
      [](TComponent* AOwner) -> TComponent* { return new TKivConnection(AOwner); },
      {
          {"UseTCP", TPropertyKind::Boolean, "Boolean", "True",
           [=](const TComponent& C) { return BoolToText(Self(C).UseTCP()); },
           [=](TComponent& C, const std::string& V) { Mut(C).SetUseTCP(TextToBool(V)); }},
          {"Port", TPropertyKind::Integer, "Integer", "2000",
           [=](const TComponent& C) { return IntToStr(Self(C).Port()); },
           [=](TComponent& C, const std::string& V) { Mut(C).SetPort(StrToInt(V)); }},
          {"Host", TPropertyKind::String, "string", std::nullopt,
           [=](const TComponent& C) { return Self(C).Host(); },
           [=](TComponent& C, const std::string& V) { Mut(C).SetHost(V); }},
          {"AutoConnect", TPropertyKind::Boolean, "Boolean", "True",
           [=](const TComponent& C) { return BoolToText(Self(C).AutoConnect()); },
           [=](TComponent& C, const std::string& V) { Mut(C).SetAutoConnect(TextToBool(V)); }},
          {"OnConnected", TPropertyKind::Event, "TNotifyEvent", std::nullopt,
           [=](const TComponent& C) { return Self(C).OnConnected ? "assigned" : ""; }, nullptr},
          {"OnDisconnected", TPropertyKind::Event, "TNotifyEvent", std::nullopt,
           [=](const TComponent& C) { return Self(C).OnDisconnected ? "assigned" : ""; }, nullptr},
          {"ServerDir", TPropertyKind::String, "string", std::nullopt,
           [=](const TComponent& C) { return Self(C).ServerDir(); },
           [=](TComponent& C, const std::string& V) { Mut(C).SetServerDir(V); }},
          {"Blocking", TPropertyKind::Boolean, "Boolean", "False",
           [=](const TComponent& C) { return BoolToText(Self(C).Blocking()); },
           [=](TComponent& C, const std::string& V) { Mut(C).SetBlocking(TextToBool(V)); }},
          {"SeekKey", TPropertyKind::String, "string", std::nullopt,
           [=](const TComponent& C) { return Self(C).SeekKey(); },
           [=](TComponent& C, const std::string& V) { Mut(C).SetSeekKey(V); }},
      }};
  return Info;
}

}  // namespace KivTrans2
