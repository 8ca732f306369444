// TKivServer: lifecycle, settings, the priority queues and the dispatch tick,
// TCP intake and file intake.
#include "KivTrans2/server/kiv_server.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "KivTrans2/host/files.h"
#include "KivTrans2/host/ip_watch.h"
#include "KivTrans2/host/net_errors.h"
#include "KivTrans2/host/net_settings.h"
#include "KivTrans2/host/share_fs.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/tcp_server.h"
#include "KivTrans2/host/udp.h"
#include "KivTrans2/message/exchange_files.h"
#include "KivTrans2/message/kiv_errors.h"
#include "KivTrans2/message/line_codec.h"
#include "KivTrans2/server/file_intake.h"
#include "KivTrans2/server/request_queues.h"
#include "KivTrans2/server/thread_timer.h"

namespace KivTrans2 {

namespace {

// At most this many received lines go into the queues in one hold of their
// lock, so that a long request does not keep the main thread waiting.
constexpr size_t kIntakeBatchLines = 64;
// Room made at once for a batch: a usual request's lines.
constexpr size_t kFirstBatchRoom = 16;

}  // namespace

// --- Construction and destruction ----------------------------------------------------

TPeerEventSlot& TPeerEventSlot::operator=(TPeerEvent Handler) {
  // The connection threads read the handler without a lock while the server
  // is active.
  if (FOwner.Active())
    throw EKivServerError(std::string("Could not set ") + FName + ". Server is active.");
  FHandler = std::move(Handler);
  return *this;
}

TKivServer::TKivServer(TComponent* AOwner)
    : TComponent(AOwner), FRequests(std::make_unique<TRequestQueues>(0)) {
  SetUseTCP(true);
  FInterval = kDefaultInterval;
  FMaxPriorities = 0;
  SetMaxPriorities(kDefaultMaxPriorities);
  FSeekOtherTimeout = kSeekOtherTimeoutMs;
  SetPort(kDefaultPort);
  FDispatchTimer = std::make_unique<TKivTransThreadTimer>();
  FDispatchTimer->SetInterval(FInterval);
  FDispatchTimer->OnTimer = [this] {
    if (FDestroying) return;
    // A woken timer sleeps again after this tick unless asked once more: ask
    // while requests are left, also when the tick raises. (With Interval 0 this
    // also queues the next tick straight after this one, in either mode.) A
    // request queued after the tick looked asks by itself.
    struct TRewake {
      TKivServer* Server;
      TQueuesLeft Left = TQueuesLeft::Unknown;
      ~TRewake() {
        if (Left == TQueuesLeft::Some || (Left == TQueuesLeft::Unknown && !Server->Idle()))
          Server->FDispatchTimer->Wake();
      }
    } Rewake{this};
    Rewake.Left = Tick();
  };
  FFileTimer = std::make_unique<TKivTransThreadTimer>();
  FFileTimer->SetInterval(FInterval);
  // A file tick only queues, so a change in the directory is looked at at once
  // (at most one look per millisecond) however long Interval is.
  FFileTimer->SetMaxWakeSpacing(kFileWakeSpacingMs);
  FFileTimer->OnTimer = [this] {
    if (!FDestroying) ReadFileTimerOnTimer();
  };
}

TKivServer::~TKivServer() {
  // No tick and no intake reaches a server that is going away.
  FDestroying = true;
  FStopping = true;
  FRequests->WakeHeldBack();
  // A connection thread wakes the dispatch timer after it has let go of the
  // queue lock, so the timers go only once every connection thread has been
  // joined. Ticks that run meanwhile see FDestroying and do nothing.
  if (FTCPServer) FTCPServer->SetActive(false);
  FDispatchTimer.reset();
  FFileTimer.reset();
  FUDPServer.reset();
  // A marker that is not this server's belongs to another server, which may
  // still serve the directory: then the directory is left to it.
  if (!FUseTCP && (FMarkerHeld || !FileExists(MarkerFile()))) {
    DeleteFile(MarkerFile());
    // An answer written by the last ticks may not have been collected yet:
    // deleting it would leave its client waiting for an answer that was given.
    // The next Activate's Clean removes whatever is left.
    CleanExchangeFiles(/*KeepAnswers=*/true);
  }
  FRequests->Clear();
}

void TKivServer::CreateNetworkComponents() {
  FTCPServer = std::make_unique<TTcpServer>();
  FTCPServer->SetDefaultPort(FPort);
  // A connection's thread accepts the next connection itself when its own
  // ends first. Its handlers wait only on the connection, except where they
  // call TTcpServer::ReleaseLead() first.
  FTCPServer->SetKeepLeadWhileServing(true);
  FTCPServer->OnConnect = [this](const std::shared_ptr<TTcpServerConnection>& P) {
    TCPServerConnect(P);
  };
  FTCPServer->OnExecute = [this](const std::shared_ptr<TTcpServerConnection>& P) {
    TCPServerExecute(P);
  };
  FTCPServer->OnDisconnect = [this](const std::shared_ptr<TTcpServerConnection>& P) {
    TCPServerDisconnect(P);
  };
  FUDPServer = std::make_unique<TUdpServer>();
  FUDPServer->SetBroadcastEnabled(true);
  FUDPServer->OnUDPRead = [this](TUdpServer*, const std::string& Data, TUdpBinding& Binding) {
    UDPServerUDPRead(Data, Binding);
  };
  FUDPClient = std::make_unique<TUdpClient>();
  FUDPClient->SetBroadcastEnabled(true);
  FUDPClient->SetPort(FPort);
  FIPWatch = std::make_unique<TIPWatch>();
  FComponentsCreated = true;
}

// --- Settings ---------------------------------------------------------------------

void TKivServer::SetUseTCP(bool Value) {
  FUseTCP = Value;
  if (!Designing() && Value && !FComponentsCreated) CreateNetworkComponents();
}

void TKivServer::SetPort(int Value) {
  FPort = Value;
  if (!Designing() && FUseTCP && FUDPClient) FUDPClient->SetPort(Value);
}

void TKivServer::SetInterval(uint32_t Value) {
  FInterval = Value;
  if (FDispatchTimer) {
    FDispatchTimer->SetInterval(Value);
    ApplyDispatchWake();
  }
  if (FFileTimer) FFileTimer->SetInterval(FileTimerInterval());
}

void TKivServer::ApplyDispatchWake() {
  const bool OnRequest = FWakeOnRequest || FInterval == 0;
  FDispatchTimer->SetWakeOnRequest(OnRequest);
  if (OnRequest && !Idle()) FDispatchTimer->Wake();
}

void TKivServer::SetWakeOnRequest(bool Value) {
  FWakeOnRequest = Value;
  ApplyDispatchWake();
  // The file timer likewise sleeps until the directory changes.
  FFileTimer->SetWakeOnRequest(Value);
  if (FActive && !FUseTCP) {
    if (Value)
      FFileTimer->WatchDirectory(GetServerDir());
    else
      FFileTimer->StopWatchingDirectory();
  }
}

void TKivServer::SetMaxPriorities(int Value) {
  if (Value < 1) throw EKivServerError("Could not set MaxPriorities. Value must be at least 1.");
  if (Designing()) {
    FMaxPriorities = Value;
    return;
  }
  const char* Pending = "Could not set MaxPriorities. Pending requests on queues.";
  if (!FRequests->Idle()) throw EKivServerError(Pending);
  if (FActive) throw EKivServerError("Could not set MaxPriorities. Server is active.");
  if (!FRequests->Resize(Value)) throw EKivServerError(Pending);
  FMaxPriorities = Value;
}

void TKivServer::SetServerDir(const std::string& Value) {
  if (Value == FServerDir) return;
  // An empty old value names the current directory; cleaning it as a side
  // effect of first setting the property would delete unrelated files.
  if (!FServerDir.empty()) Clean();
  FServerDir = Value;
  if (FActive && !FUseTCP) {
    ExamineServerDir();
    if (FWakeOnRequest) FFileTimer->WatchDirectory(GetServerDir());
  }
}

std::string TKivServer::GetServerDir() const {
  return WithTrailingDelimiter(FServerDir);
}

void TKivServer::UpdateBindings() {
  if (!FComponentsCreated) return;
  FTCPServer->ClearBindings();
  FTCPServer->SetDefaultPort(FPort);
  FTCPServer->AddBinding(FPort);
  FUDPServer->SetDefaultPort(FPort);
  FUDPClient->SetPort(FPort);
}

// --- Start and stop -----------------------------------------------------------------

bool TKivServer::Activate() {
  FStopping = false;
  if (FUseTCP) {
    if (!SeekOtherServer()) return false;
    if (!FComponentsCreated) CreateNetworkComponents();
    UpdateBindings();
    try {
      FTCPServer->SetActive(true);
    } catch (const ECouldNotBind&) {
      throw EKivServerError("Server \"" + Name() + "\" requested TCP port already in use");
    }
    try {
      // The UDP server stays bound across DeActivate; bind it afresh so a
      // changed Port takes effect.
      FUDPServer->SetActive(false);
      FUDPServer->SetActive(true);
    } catch (const ECouldNotBind&) {
      // Accepting clients that nothing will ever answer helps no one.
      FTCPServer->SetActive(false);
      throw EKivServerError("Server \"" + Name() + "\" requested UDP port already in use");
    }
  } else {
    // One server per directory: a live marker (refreshed while it is
    // watched) gives the start up, as another server on the port does in TCP
    // mode. A dead server's marker goes with the Clean below.
    if (!FMarkerHeld && LiveMarkerPresent()) return false;
    ExamineServerDir();
    Clean();
    if (FWakeOnRequest) FFileTimer->WatchDirectory(GetServerDir());
    FFileTimer->SetEnabled(true);
    try {
      TTextFileWriter Marker(MarkerFile());
      Marker.Close();
    } catch (const Exception&) {
      FFileTimer->SetEnabled(false);
      FFileTimer->StopWatchingDirectory();
      throw EFileSystemError(std::string("Unable to create file ") + kMarkerFileName);
    }
    FMarkerHeld = true;
    FMarkerRefreshedAt = FKeptAt = TickCountMs();
    FSeenFiles.clear();
  }
  FActive = true;
  FDispatchTimer->SetEnabled(true);
  return true;
}

void TKivServer::DeActivate() {
  FStopping = true;
  FDispatchTimer->SetEnabled(false);
  // Answer everything queued while the transports are still up. A failing
  // answer is removed by the tick, so the drain always ends; the first failure
  // is reported once the server has stopped.
  std::exception_ptr FirstError;
  do {
    try {
      TimerOnTimer();
    } catch (...) {
      if (!FirstError) FirstError = std::current_exception();
    }
  } while (!Idle());
  FActive = false;
  if (FUseTCP) {
    if (FTCPServer) FTCPServer->SetActive(false);
  } else {
    FFileTimer->SetEnabled(false);
    FFileTimer->StopWatchingDirectory();
    // Only this server's own marker: after a start given up it is another's.
    if (FMarkerHeld) DeleteFile(MarkerFile());
    FMarkerHeld = false;
  }
  FRequests->Clear();
  if (FirstError) std::rethrow_exception(FirstError);
}

// --- Queues ---------------------------------------------------------------------

bool TKivServer::Idle() const {
  return FRequests->Idle();
}

int TKivServer::QueueCount(int Priority) const {
  return FRequests->Count(Priority);
}

int TKivServer::IncomingCount() const {
  return FRequests->IncomingCount();
}

void TKivServer::WakeDispatch() {
  // With WakeOnRequest (or Interval 0) a due tick is queued on the main thread
  // from here; otherwise the next tick of the timer serves the request.
  FDispatchTimer->Wake();
}

void TKivServer::DeleteRequest(const TRequest* Request) {
  FRequests->Delete(Request);
}

// --- Dispatch -------------------------------------------------------------------

void TKivServer::TimerOnTimer() {
  Tick();
}

TKivServer::TQueuesLeft TKivServer::Tick() {
  int Priority = 0;
  // The connection holds back lines for R until the answer is complete.
  const TRequestPtr R = FRequests->Next(Priority, static_cast<bool>(OnRequest));
  if (!R) return TQueuesLeft::None;
  if (!OnRequest) return FinishAnswer(Priority, R);
  if (FUseTCP) return AnswerTCP(Priority, R);
  return AnswerFS(Priority, R);
}

TKivServer::TQueuesLeft TKivServer::FinishAnswer(int Priority, const TRequestPtr& R) {
  std::shared_ptr<TTcpServerConnection> Idle;
  bool Empty = false;
  // An answered TCP request queued nowhere else leaves its connection idle.
  if (FRequests->Finish(Priority, R, &Empty))
    Idle = std::dynamic_pointer_cast<TTcpServerConnection>(R->Peer);
  if (Idle && Idle->Activity() == TTcpServerConnection::TActivity::Busy)
    Idle->SetActivity(TTcpServerConnection::TActivity::Idle);
  return Empty ? TQueuesLeft::None : TQueuesLeft::Some;
}

TKivServer::TQueuesLeft TKivServer::AnswerTCP(int Priority, const TRequestPtr& R) {
  // Holding the sink keeps the connection object valid until the answer ends.
  std::shared_ptr<TLineSink> Peer = R->Peer;
  // The answer's lines reach the socket without the connection's lock.
  std::optional<TTcpServerConnection::TWritePin> Pin;
  if (const auto* Connection = dynamic_cast<const TTcpServerConnection*>(Peer.get()))
    Pin.emplace(*Connection);
  try {
    if (!Peer) throw EKivServerError("Request has no connection");
    Peer->WriteLine(kAnswerLine);
    Peer->WriteLine(MakeCodLine(R->Code));
    R->GoTopLine();
    OnRequest(this, R.get());
    Peer->WriteLine(kEndLine);
  } catch (...) {
    // The answer is cut short: the client gets what was written, without "@end".
  }
  // Done with R before its client can have the end of the answer: the next
  // request, sent as soon as the answer is in, need not wait on its
  // connection's thread for this one to finish.
  const TQueuesLeft Left = FinishAnswer(Priority, R);
  try {
    if (Peer) Peer->Flush();
  } catch (...) {
    // The connection's thread learns of the broken connection and ends it.
  }
  return Left;
}

TKivServer::TQueuesLeft TKivServer::AnswerFS(int Priority, const TRequestPtr& R) {
  const std::string Working = AnswerWorkingFile(R->BaseName);
  try {
    R->AnswerFile = std::make_unique<TTextFileWriter>(Working);
    OnRequest(this, R.get());
    R->AnswerFile->Close();
    R->AnswerFile.reset();
  } catch (...) {
    // Do not leave a half answer behind, nor the request at the head where it
    // would fail again at every tick and block everything queued after it.
    R->AnswerFile.reset();
    DeleteFile(Working);
    FinishAnswer(Priority, R);
    throw;
  }
  RenameFile(Working, AnswerFile(R->BaseName));
  return FinishAnswer(Priority, R);
}

// --- TCP intake (connection threads) --------------------------------------------------

void TKivServer::TCPServerConnect(const std::shared_ptr<TTcpServerConnection>& Peer) {
  auto R = std::make_shared<TRequest>(this);
  R->Peer = Peer;
  Peer->SetData(R);  // released at disconnect, which breaks the cycle
  if (OnPeerConnect) {
    TTcpServer::ReleaseLead();  // the application's handler may wait
    OnPeerConnect(Peer);
  }
}

void TKivServer::TCPServerExecute(const std::shared_ptr<TTcpServerConnection>& Peer) {
  using TActivity = TTcpServerConnection::TActivity;
  // An unfinished request must go on arriving: each of its lines within the
  // time limit. An idle connection may wait for its next request without end.
  const bool Receiving = Peer->Activity() == TActivity::Receiving;
  // The lines that came in together are taken in one hold of the queues' lock
  // (a request usually arrives whole): the connections and the main thread
  // share that lock.
  std::vector<std::string> Lines;
  Lines.reserve(kFirstBatchRoom);
  if (!Peer->ReadLinesOrEnd(Lines, kIntakeBatchLines,
                            Receiving ? UnfinishedRequestTimeout() : -1)) {
    // The client has gone: the disconnect handler, which follows, drops its request.
    if (!Peer->Connected()) return;
    auto R = std::static_pointer_cast<TRequest>(Peer->Data());
    if (R) FRequests->Drop(R);
    Peer->Disconnect();
    return;
  }
  Lines.erase(std::remove_if(Lines.begin(), Lines.end(),
                             [](const std::string& Line) { return Line.empty(); }),
              Lines.end());
  if (FStopping || Lines.empty()) return;
  auto R = std::static_pointer_cast<TRequest>(Peer->Data());
  if (!R) return;
  // Marked before each line takes effect (under the queues' lock): a request
  // queued by "@end" may be answered (and its connection marked idle) at once.
  // A line of an unfinished request keeps the connection receiving; the
  // lines of one batch came together, so one mark stands for all of them.
  TTcpServerConnection* Connection = Peer.get();
  bool MarkedReceiving = false;
  auto Mark = [Connection, &MarkedReceiving](TServerLineKind Kind) {
    if (Kind == TServerLineKind::End) {
      Connection->SetActivity(TActivity::Busy);
      MarkedReceiving = false;
    } else if (Kind == TServerLineKind::Request || Connection->Activity() == TActivity::Receiving) {
      if (!MarkedReceiving) Connection->SetActivity(TActivity::Receiving);
      MarkedReceiving = true;
    }
  };
  const auto Result = FRequests->Intake(R, Lines, FDestroying, FStopping, Mark);
  // The tick is asked for once the lock is free: the main thread would
  // otherwise wake only to wait for it.
  if (Result.Wake) WakeDispatch();
  if (!Result.Kept) {
    // The request went past a size limit and was dropped: ending the
    // connection tells the client at once instead of after its answer window.
    Peer->Disconnect();
  }
}

void TKivServer::TCPServerDisconnect(const std::shared_ptr<TTcpServerConnection>& Peer) {
  auto R = std::static_pointer_cast<TRequest>(Peer->Data());
  if (R) {
    // Every occurrence goes: a request whose connection has ended is never
    // answered through it.
    DeleteRequest(R.get());
    Peer->SetData(nullptr);
  }
  if (OnPeerDisconnect) {
    TTcpServer::ReleaseLead();
    OnPeerDisconnect(Peer);
  }
}

// --- File intake (main thread) --------------------------------------------------------

void TKivServer::ReadFileTimerOnTimer() {
  if (FStopping) return;
  KeepDirectory();
  const std::string Dir = GetServerDir();
  // A network client may list the directory from its cache, without the
  // requests that other machines have written since.
  if (!FDirLocal) RefreshDirectory(Dir);
  for (const std::string& Name : ListFiles(RequestFileMask(), Dir)) {
    const std::string Base = Dir + RequestNameOf(Name);
    // The extension as found: it is matched without regard to case.
    const std::string FileName = Base + ExtensionOf(Name);
    if (FileSize(FileName) > static_cast<int64_t>(MaxRequestFileSize())) {
      DeleteFile(FileName);  // too large to be read at all
      continue;
    }
    auto Lines = LoadRequestFile(FileName);
    if (!Lines) continue;  // not readable now: it stays and is tried next tick
    // Served or malformed (empty, no priority digit, too many entries), the
    // file is taken once: only by whoever removes it. Another server, or a
    // listing that still shows a file this server took, gets nothing.
    if (!DeleteFile(FileName)) continue;
    std::optional<int> Priority;
    if (!Lines->empty() && Lines->size() - 1 <= MaxRequestEntries())
      Priority = ParsePriorityChar(Lines->front());
    if (Priority) {
      auto R = std::make_shared<TRequest>(this);
      R->BaseName = Base;
      R->Priority = *Priority;
      Lines->erase(Lines->begin());
      R->Lines = std::move(*Lines);
      if (FRequests->Add(R)) WakeDispatch();
    }
  }
}

std::string TKivServer::MarkerFile() const {
  return MarkerFileIn(GetServerDir());
}

void TKivServer::Clean() {
  CleanExchangeFiles(/*KeepAnswers=*/false);
}

void TKivServer::CleanExchangeFiles(bool KeepAnswers) {
  const std::string Dir = GetServerDir();
  for (const char* Ext : kCleanedExtensions) {
    if (KeepAnswers && std::string_view(Ext) == kAnswerExtension) continue;
    for (const std::string& Name : ListFiles(ExtensionMask(Ext), Dir)) DeleteFile(Dir + Name);
  }
}

// --- Published properties ---------------------------------------------------------------

const TComponentClass& TKivServer::Class() {
  auto Self = [](const TComponent& C) -> const TKivServer& {
    return static_cast<const TKivServer&>(C);
  };
  auto Mut = [](TComponent& C) -> TKivServer& { return static_cast<TKivServer&>(C); };
  static const TComponentClass Info{
      "TKivServer",
      [](TComponent* AOwner) -> TComponent* { return new TKivServer(AOwner); },
      {
          {"MaxPriorities", TPropertyKind::Integer, "Integer", "3",
           [=](const TComponent& C) { return IntToStr(Self(C).MaxPriorities()); },
           [=](TComponent& C, const std::string& V) { Mut(C).SetMaxPriorities(StrToInt(V)); }},
          {"UseTCP", TPropertyKind::Boolean, "Boolean", "True",
           [=](const TComponent& C) { return BoolToText(Self(C).UseTCP()); },
           [=](TComponent& C, const std::string& V) { Mut(C).SetUseTCP(TextToBool(V)); }},
          {"Port", TPropertyKind::Integer, "Integer", "2000",
           [=](const TComponent& C) { return IntToStr(Self(C).Port()); },
           [=](TComponent& C, const std::string& V) { Mut(C).SetPort(StrToInt(V)); }},
          {"ServerDir", TPropertyKind::String, "string", "",
           [=](const TComponent& C) { return Self(C).ServerDir(); },
           [=](TComponent& C, const std::string& V) { Mut(C).SetServerDir(V); }},
          {"SeekKey", TPropertyKind::String, "string", "",
           [=](const TComponent& C) { return Self(C).SeekKey(); },
           [=](TComponent& C, const std::string& V) { Mut(C).SetSeekKey(V); }},
          {"OnRequest", TPropertyKind::Event, "TRequestEvent", std::nullopt,
           [=](const TComponent& C) { return Self(C).OnRequest ? "assigned" : ""; }, nullptr},
          {"OnOtherServerFound", TPropertyKind::Event, "TOtherServerFoundEvent", std::nullopt,
           [=](const TComponent& C) { return Self(C).OnOtherServerFound ? "assigned" : ""; },
           nullptr},
          {"OnNotificationReceived", TPropertyKind::Event, "TNotificationReceivedEvent",
           std::nullopt,
           [=](const TComponent& C) { return Self(C).OnNotificationReceived ? "assigned" : ""; },
           nullptr},
      }};
  return Info;
}

}  // namespace KivTrans2
