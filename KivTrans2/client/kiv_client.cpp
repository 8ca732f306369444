// TKivClient: settings, request body writers, answer readers.
#include "KivTrans2/client/kiv_client.h"

#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/host/files.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/thread.h"
#include "KivTrans2/message/kiv_errors.h"
#include "KivTrans2/message/line_codec.h"

namespace KivTrans2 {

TKivClient::TKivClient(TComponent* AOwner) : TComponent(AOwner), FAnswer(this) {}

// The answer dies with this client, so any exchange still filling it is cancelled on both the
// connection of the latest exchange and the current one. The second check keeps one connection
// from being cancelled twice.
TKivClient::~TKivClient() {
  // The answer dies with this object: stop the wait that fills it first.
  if (FExchangeConnection) FExchangeConnection->CancelExchangesOf(this);
  if (FConnection && FConnection != FExchangeConnection) FConnection->CancelExchangesOf(this);
}

// FreeNotification makes Notification run when the connection is destroyed, which clears this
// pointer. Null clears the connection without registering anything.
void TKivClient::SetConnection(TKivConnection* Value) {
  FConnection = Value;
  if (Value) FreeNotification(Value);
}

// Both pointers are checked, not else-if: they may name the same connection, and then both must be
// cleared.
void TKivClient::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation != TOperation::opRemove) return;
  if (AComponent == FConnection) FConnection = nullptr;
  if (AComponent == FExchangeConnection) FExchangeConnection = nullptr;
}

TKivConnection& TKivClient::RequireConnection() const {
  if (!FConnection) throw EKivClientError("There is no connection for client \"" + Name() + "\"");
  return *FConnection;
}

// The connection is recorded before the exchange starts, so the destructor can still cancel the
// exchange after Connection is changed or cleared. It stays recorded even if C.Request raises.
void TKivClient::Request() {
  AssertMainThread("TKivClient::Request");
  TKivConnection& C = RequireConnection();
  FExchangeConnection = &C;
  C.Request(this);
}

void TKivClient::WriteLine(const std::string& Text) {
  RequireConnection().WriteLine(Text);
}

// Every chunk is checked before any is written, so a refused block leaves no partial data in the
// request. The closing line goes through WriteControlLine, so it is written as a control line and
// not as data.
void TKivClient::WriteMultiLines(const std::string& Text, int32_t ChunkLength) {
  TKivConnection& C = RequireConnection();
  std::vector<std::string> Chunks = EncodeMultiLines(Text, ChunkLength);
  // Refuse the whole block before any of it is written.
  for (const std::string& Chunk : Chunks)
    if (ContainsLineBreak(Chunk, C.UseTCP()))
      throw EKivClientError(LineBreakMessage("WriteMultiLines"));
  for (const std::string& Chunk : Chunks) WriteLine(Chunk);
  C.WriteControlLine(kCsEndLine);
}

// The same order as WriteMultiLines: check every item, write each as a data line, then close the
// block. An empty list writes only the closing line.
void TKivClient::WriteStringList(const std::vector<std::string>& List) {
  TKivConnection& C = RequireConnection();
  for (const std::string& Item : List)
    if (ContainsLineBreak(Item, C.UseTCP()))
      throw EKivClientError(LineBreakMessage("WriteStringList"));
  for (const std::string& Item : List) WriteLine(Item);
  C.WriteControlLine(kCsEndLine);
}

// Writes from the current cursor, not from the top, so lines already read are not saved.
void TKivClient::SaveToFile(const std::string& FileName, const std::string& Extension) {
  if (FileName.empty()) throw EKivClientError("Missing FileName in call to TKivClient.SaveToFile");
  TTextFileWriter File(FileName + "." + Extension);
  while (!IsEOF()) File.WriteLn(ReadLine());
  File.Close();
}

// The property table built once: each entry has a name, kind, type name, default, reader and
// writer. Events have no writer.
const TComponentClass& TKivClient::Class() {
  auto Self = [](const TComponent& C) -> const TKivClient& {
    return static_cast<const TKivClient&>(C);
  };
  auto Mut = [](TComponent& C) -> TKivClient& { return static_cast<TKivClient&>(C); };
  static const TComponentClass Info{
      "TKivClient",
      [](TComponent* AOwner) -> TComponent* { return new TKivClient(AOwner); },
      {
          {"Priority", TPropertyKind::Integer, "Integer", "1",
           [=](const TComponent& C) { return IntToStr(Self(C).Priority()); },
           [=](TComponent& C, const std::string& V) { Mut(C).SetPriority(StrToInt(V)); }},
          {"OnAnswer", TPropertyKind::Event, "TAnswerEvent", std::nullopt,
           [=](const TComponent& C) { return Self(C).OnAnswer ? "assigned" : ""; }, nullptr},
          {"OnRequest", TPropertyKind::Event, "TClientRequestEvent", std::nullopt,
           [=](const TComponent& C) { return Self(C).OnRequest ? "assigned" : ""; }, nullptr},
          {"OnTimeOut", TPropertyKind::Event, "TTimeOutEvent", std::nullopt,
           [=](const TComponent& C) { return Self(C).OnTimeOut ? "assigned" : ""; }, nullptr},
          {"OnTransEnd", TPropertyKind::Event, "TTransEndEvent", std::nullopt,
           [=](const TComponent& C) { return Self(C).OnTransEnd ? "assigned" : ""; }, nullptr},
          {"Connection", TPropertyKind::Component, "TKivConnection", std::nullopt,
           [=](const TComponent& C) {
             // The connection is stored by its component name; an empty string stands for no
             // connection.
             auto* K = Self(C).Connection();
             return K ? K->Name() : std::string();
           },
           [=](TComponent& C, const std::string& V) {
             // The name is looked up among the owner's components. If it is not found, or is not a
             // TKivConnection, dynamic_cast yields null and the connection is cleared.
             TComponent* Found = C.Owner() ? C.Owner()->FindComponent(V) : nullptr;
             Mut(C).SetConnection(dynamic_cast<TKivConnection*>(Found));
           }},
      }};
  return Info;
}

}  // namespace KivTrans2
