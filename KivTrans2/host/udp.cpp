// UDP client and UDP server.
#include "KivTrans2/host/udp.h"

#include <chrono>
#include <vector>

#include "KivTrans2/host/net_errors.h"
#include "KivTrans2/host/net_settings.h"
#include "KivTrans2/host/net_socket.h"
#include "KivTrans2/host/thread.h"

namespace KivTrans2 {

namespace {

// The largest IPv4 UDP payload.
constexpr size_t kMaxDatagram = 65507;

// Sends one datagram; returns 0, or (with QuietWhenUnreachable) the system's
// error when the machine has no way to reach Host. Raises ESocketError
// otherwise.
Platform::TError SendDatagram(Net::TSocket Socket, const std::string& Host, int Port,
                              const std::string& Text, bool QuietWhenUnreachable = false) {
  std::vector<Net::TAddress> Addresses = Net::Resolve(Host, Port, Platform::TSocketKind::Datagram);
  const Net::TAddress& To = Addresses.front();
  for (;;) {
    Platform::TError Error = 0;
    if (Platform::SendTo(Socket, Text.data(), Text.size(), To, Error) >= 0) return 0;
    const Platform::TErrorKind Kind = Platform::KindOf(Error);
    if (Kind == Platform::TErrorKind::Interrupted) continue;
    if (QuietWhenUnreachable && Kind == Platform::TErrorKind::Unreachable) return Error;
    Net::ThrowSocketError("Could not send a datagram to " + Host + ":" + std::to_string(Port),
                          Error);
  }
}

// Binds Socket to Port on every interface; returns the system's error, 0 on
// success.
Platform::TError BindAny(Net::TSocket Socket, int Port) {
  return Platform::Bind(Socket, Net::TAddress{0, Port});
}

void SetBroadcastOption(Net::TSocket Socket, bool Value) {
  if (Platform::TError Error = Platform::SetBroadcast(Socket, Value))
    Net::ThrowSocketError("Could not set SO_BROADCAST", Error);
}

}  // namespace

// --- TUdpClient ------------------------------------------------------------------------

TUdpClient::TUdpClient() = default;

TUdpClient::~TUdpClient() {
  Net::CloseSocket(FFd);
}

void TUdpClient::SetBroadcastEnabled(bool Value) {
  FBroadcastEnabled = Value;
  if (Active()) SetBroadcastOption(FFd, Value);
}

void TUdpClient::SetActive(bool Value) {
  if (Value) {
    Open();
  } else {
    Net::CloseSocket(FFd);
    FFd = Platform::kNoSocket;
  }
}

void TUdpClient::Open() {
  if (Active()) return;
  Net::TSocket Socket = Net::OpenSocket(Platform::TSocketKind::Datagram);
  try {
    SetBroadcastOption(Socket, FBroadcastEnabled);
    if (Platform::TError Error = BindAny(Socket, 0))
      Net::ThrowSocketError("Could not bind a UDP socket", Error);
  } catch (...) {
    Net::CloseSocket(Socket);
    throw;
  }
  FFd = Socket;
}

void TUdpClient::Broadcast(const std::string& Text, int Port) {
  Open();
  for (const std::string& Target : BroadcastTargets()) SendDatagram(FFd, Target, Port, Text);
}

bool TUdpClient::TryBroadcast(const std::string& Text, int Port) {
  Open();
  bool Sent = false;
  for (const std::string& Target : BroadcastTargets())
    if (SendDatagram(FFd, Target, Port, Text, /*QuietWhenUnreachable=*/true) == 0) Sent = true;
  return Sent;
}

void TUdpClient::Send(const std::string& Text) {
  Open();
  SendDatagram(FFd, FHost, FPort, Text);
}

std::string TUdpClient::ReceiveString(int TimeoutMs) {
  return Receive(TimeoutMs).Data;
}

TUdpDatagram TUdpClient::Receive(int TimeoutMs) {
  Open();
  TUdpDatagram Result;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  std::string Buffer(kMaxDatagram, '\0');
  for (;;) {
    int Left = -1;
    if (TimeoutMs >= 0) {
      auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    Deadline - std::chrono::steady_clock::now())
                    .count();
      Left = Ms > 0 ? static_cast<int>(Ms) : 0;
    }
    if (!Net::WaitReadable(FFd, Left)) return Result;
    Net::TAddress From;
    Platform::TError Error = 0;
    std::ptrdiff_t N = Platform::ReceiveFrom(FFd, Buffer.data(), Buffer.size(), From, Error);
    if (N >= 0) {
      Buffer.resize(static_cast<size_t>(N));
      Result.Received = true;
      Result.Data = std::move(Buffer);
      Result.PeerIP = Net::AddressText(From);
      Result.PeerPort = Net::AddressPort(From);
      return Result;
    }
    // A refusal reports an earlier datagram that no one received, not a
    // failure of this receive: wait on for the time that is left.
    const Platform::TErrorKind Kind = Platform::KindOf(Error);
    if (Kind == Platform::TErrorKind::Interrupted || Kind == Platform::TErrorKind::Refused ||
        Kind == Platform::TErrorKind::WouldBlock)
      continue;
    Net::ThrowSocketError("Could not receive a datagram", Error);
  }
}

// --- TUdpBinding -----------------------------------------------------------------------

void TUdpBinding::SendTo(const std::string& IP, int Port, const std::string& Data) {
  SendDatagram(FFd, IP, Port, Data);
}

// --- TUdpServer ------------------------------------------------------------------------

class TUdpServer::TListener : public TThread {
 public:
  TListener(TUdpServer& Server, Net::TSocket Socket, TWakeHandle Wake)
      : FServer(Server), FFd(Socket), FWake(Wake), FBuffer(kMaxDatagram) {}
  ~TListener() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    while (!Terminated()) {
      std::vector<bool> Ready = Net::WaitAnyReadable({FFd}, FWake);
      if (Ready[1] || FServer.FClosing.load()) break;
      // What has arrived goes to the main thread in one visit: a burst costs
      // one hand-over, not one per datagram, so the buffer empties faster
      // than a flood fills it.
      struct TDatagram {
        std::string Data, PeerIP;
        int PeerPort;
      };
      std::vector<TDatagram> Batch;
      while (Batch.size() < kBatch) {
        Net::TAddress From;
        Platform::TError Error = 0;
        std::ptrdiff_t N = Platform::ReceiveFrom(FFd, FBuffer.data(), FBuffer.size(), From, Error);
        if (N < 0) {
          const Platform::TErrorKind Kind = Platform::KindOf(Error);
          if (Kind == Platform::TErrorKind::Interrupted || Kind == Platform::TErrorKind::Refused)
            continue;  // an ICMP error left by a reply
          break;       // would block: all taken
        }
        Batch.push_back({std::string(FBuffer.data(), static_cast<size_t>(N)),
                         Net::AddressText(From), Net::AddressPort(From)});
      }
      if (Batch.empty()) continue;
      try {
        Synchronize([&] {
          for (const TDatagram& D : Batch) FServer.Deliver(D.Data, D.PeerIP, D.PeerPort);
        });
      } catch (...) {
        // Deliver contains the handler's exceptions; nothing else is expected.
      }
    }
  }

 private:
  static constexpr size_t kBatch = 64;
  TUdpServer& FServer;
  const Net::TSocket FFd;
  const TWakeHandle FWake;
  std::vector<char> FBuffer;
};

TUdpServer::TUdpServer() = default;

TUdpServer::~TUdpServer() {
  try {
    SetActive(false);
  } catch (...) {
    // Destroyed from inside its own handler: nothing safe is left to do.
  }
}

void TUdpServer::SetActive(bool Value) {
  if (Value == FActive.load()) return;
  if (Value) {
    if (FDefaultPort < 0 || FDefaultPort > 65535)
      throw ECouldNotBind("Could not bind UDP port " + std::to_string(FDefaultPort) +
                          ": outside 0..65535");
    Net::TSocket Socket = Net::OpenSocket(Platform::TSocketKind::Datagram);
    try {
      if (FBroadcastEnabled) SetBroadcastOption(Socket, true);
      if (Platform::TError Error = BindAny(Socket, FDefaultPort))
        throw ECouldNotBind("Could not bind UDP port " + std::to_string(FDefaultPort) + ": " +
                            Platform::ErrorText(Error));
      // As far as the system's limit allows, and beyond it where the process
      // may (root); failures are quiet.
      FReceiveBuffer = Platform::GrowReceiveBuffer(Socket, kReceiveBufferBytes);
      FFd = Socket;
      FBoundPort = Net::LocalPort(Socket);
      FClosing = false;
      FWake = std::make_unique<Net::TWakePipe>();
      FListener = std::make_unique<TListener>(*this, Socket, FWake->Handle());
      FListener->Start();
    } catch (...) {
      FListener.reset();
      FWake.reset();
      Net::CloseSocket(Socket);
      FFd = Platform::kNoSocket;
      FBoundPort = 0;
      throw;
    }
    FActive = true;
  } else {
    if (IsMainThread() && FDelivering.load())
      throw Exception("A UDP server cannot be deactivated from its own read handler");
    FClosing = true;  // a datagram already queued for the main thread is dropped
    FWake->Signal();
    FListener.reset();  // waits; on the main thread it serves Synchronize meanwhile
    FWake.reset();
    Net::CloseSocket(FFd);
    FFd = Platform::kNoSocket;
    FBoundPort = 0;
    FReceiveBuffer = 0;
    FActive = false;
  }
}

void TUdpServer::Deliver(const std::string& Data, const std::string& PeerIP, int PeerPort) {
  if (FClosing.load() || !OnUDPRead) return;
  TUdpBinding Binding(FFd, FBoundPort.load(), PeerIP, PeerPort);
  FDelivering = true;
  try {
    OnUDPRead(this, Data, Binding);
  } catch (...) {
    // The handler's failure concerns this datagram only.
  }
  FDelivering = false;
}

}  // namespace KivTrans2
