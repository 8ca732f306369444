// The built DLL loaded the way a design environment or a host program loads a
// package on Windows (Windows builds only): with LoadLibrary, without linking
// against it, its functions reached with GetProcAddress. (This test program
// also links the library's objects; the loaded copy is a separate one, reached
// only through what the DLL exports.) Each test runs in a process of its own,
// so each loads the DLL afresh. The Linux build's twin loads libKivTrans2.so
// with dlopen beside a foreign library in the global scope, which Windows does
// not have: a DLL's imports name the DLL they come from.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "KivTrans2/client/kiv_client.h"
#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/package/package.h"
#include "support/net_support.h"
#include "windows_exports.h"

namespace KivTrans2 {
namespace {

using Testing::TLineServer;
using Lines = std::vector<std::string>;

struct TLoadedDll {
  HMODULE Module = nullptr;
  TPackageProc Initialize = nullptr;
  TPackageProc Finalize = nullptr;
  TPackageProc Register = nullptr;
  const TPackageInfoTable* Table = nullptr;
  void (*SetBroadcastTarget)(const std::string&) = nullptr;
  void(KIV_MEMBER_CALL* SetConnection)(TKivClient*, TKivConnection*) = nullptr;
  void(KIV_MEMBER_CALL* Request)(TKivClient*) = nullptr;
  std::string Error;
};

template <typename F>
void Resolve(HMODULE Module, const char* Name, F& Fn, std::string& Error) {
  Fn = Testing::Exported<F>(Module, Name);
  if (!Fn) Error += std::string(" missing ") + Name;
}

// Loaded once per process and kept: the components it creates live in it.
const TLoadedDll& Dll() {
  static const TLoadedDll D = [] {
    TLoadedDll L;
    L.Module = ::LoadLibraryA(KIVTRANS2_DLL_PATH);
    if (!L.Module) {
      L.Error = "LoadLibrary failed, error " + std::to_string(::GetLastError());
      return L;
    }
    Resolve(L.Module, kInitializeEntryPoint, L.Initialize, L.Error);
    Resolve(L.Module, kFinalizeEntryPoint, L.Finalize, L.Error);
    Resolve(L.Module, kRegisterEntryPoint, L.Register, L.Error);
    TGetPackageInfoTableProc GetTable = nullptr;
    Resolve(L.Module, kGetPackageInfoTableEntryPoint, GetTable, L.Error);
    Resolve(
        L.Module,
        "_ZN9KivTrans218SetBroadcastTargetERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
        L.SetBroadcastTarget, L.Error);
    Resolve(L.Module, "_ZN9KivTrans210TKivClient13SetConnectionEPNS_14TKivConnectionE",
            L.SetConnection, L.Error);
    Resolve(L.Module, "_ZN9KivTrans210TKivClient7RequestEv", L.Request, L.Error);
    if (GetTable) L.Table = GetTable();
    // The loaded copy has network settings of its own; keep it on loopback.
    if (L.SetBroadcastTarget) L.SetBroadcastTarget("127.255.255.255");
    return L;
  }();
  return D;
}

class WindowsLoadedDllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Dll().Error, "");
    ASSERT_NE(Dll().Table, nullptr);
    ASSERT_EQ(Dll().Table->Size, sizeof(TPackageInfoTable));
  }
  const TPackageInfoTable& Table() const { return *Dll().Table; }

  // A connection to Peer and a client on it, created by class name through the
  // loaded DLL; events are logged.
  void CreateClient() {
    Dll().Register();
    Conn.reset(static_cast<TKivConnection*>(Table().CreateComponent("TKivConnection", nullptr)));
    Client.reset(static_cast<TKivClient*>(Table().CreateComponent("TKivClient", nullptr)));
    ASSERT_TRUE(Conn && Client);
    SetProperty(*Conn, "Host", "127.0.0.1");
    SetProperty(*Conn, "Port", std::to_string(Peer.Port()));
    Dll().SetConnection(Client.get(), Conn.get());
    Client->OnAnswer = [this](TKivClient*, bool&) { Events.push_back("answer"); };
    Client->OnTransEnd = [this](TKivClient*, bool Success) {
      Events.push_back(Success ? "end True" : "end False");
    };
  }

  static const TPropertyInfo& Property(const TComponent& C, const std::string& Name) {
    for (const TPropertyInfo& P : C.ClassInfo().Properties)
      if (P.Name == Name) return P;
    throw std::runtime_error("no property " + Name);
  }
  static void SetProperty(TComponent& C, const std::string& Name, const std::string& Value) {
    Property(C, Name).Set(C, Value);
  }

  // One request through the loaded DLL, answered; its code line. The events
  // come through the loaded copy's own message pump.
  std::string Send() {
    const size_t Index = Sent++;
    const size_t Before = Events.size();
    Dll().Request(Client.get());
    if (!Peer.WaitForLines(4, Index)) return "no request";
    std::string Cod = Peer.Received(Index)[1];
    Peer.Send({"@answer", Cod, "@end"}, Index);
    EXPECT_TRUE(Table().ProcessMessagesUntil([&] { return Events.size() == Before + 2; }, 15000));
    return Cod;
  }

  TLineServer Peer;
  // Destroyed in this order: the client before its connection.
  std::unique_ptr<TKivConnection> Conn;
  std::unique_ptr<TKivClient> Client;
  Lines Events;
  size_t Sent = 0;
};

TEST_F(WindowsLoadedDllTest, RegistersItsComponentsAndCreatesThemByClassName) {
  Dll().Initialize();
  Dll().Register();
  std::vector<TPalettePage> Pages = Table().PalettePages();
  ASSERT_EQ(Pages.size(), 1u);
  EXPECT_EQ(Pages[0].Name, "KivTrans2");
  Lines Names;
  for (const TComponentClass* C : Pages[0].Classes) Names.push_back(C->ClassName);
  EXPECT_EQ(Names, (Lines{"TKivServer", "TKivConnection", "TKivClient"}));
  for (const std::string& Name : Names) {
    SCOPED_TRACE(Name);
    std::unique_ptr<TComponent> C(Table().CreateComponent(Name, nullptr));
    ASSERT_NE(C, nullptr);
    EXPECT_EQ(C->ClassName(), Name);
    EXPECT_EQ(&C->ClassInfo(), Table().FindComponentClass(Name));
    for (const TPropertyInfo& P : C->ClassInfo().Properties)
      if (P.Default) {
        EXPECT_EQ(P.Get(*C), *P.Default) << P.Name;
      }
  }
  EXPECT_EQ(Table().CreateComponent("TKivNothing", nullptr), nullptr);
  // The Windows builds look resources up by their upper-case names.
  auto Bitmap = Table().LookupResource(kResBitmap, "TKIVCLIENT");
  ASSERT_TRUE(Bitmap);
  EXPECT_EQ(Bitmap->Data.size(), 392u);
  Dll().Finalize();
}

// The start-up rule through the entry points: the first request after loading
// has code 0, a second start-up keeps the sequence, a shut-down and a new
// start begin it again.
TEST_F(WindowsLoadedDllTest, RequestCodesFollowTheEntryPoints) {
  Dll().Initialize();
  ASSERT_NO_FATAL_FAILURE(CreateClient());
  EXPECT_EQ(Send(), "@cod 0") << "the first request after loading";
  EXPECT_EQ(Send(), "@cod 1");
  Dll().Initialize();
  EXPECT_EQ(Send(), "@cod 2");
  Dll().Finalize();
  Dll().Finalize();
  Dll().Initialize();
  EXPECT_EQ(Send(), "@cod 0");
  Dll().Finalize();
}

// The Windows builds' reference behaviour: with Blocking on, Request returns
// once the exchange has ended; no answer comes, so it ends when the answer
// window has passed.
TEST_F(WindowsLoadedDllTest, BlockingMakesRequestWaitForTheExchangesEnd) {
  Dll().Initialize();
  ASSERT_NO_FATAL_FAILURE(CreateClient());
  SetProperty(*Conn, "Blocking", "True");
  EXPECT_EQ(Property(*Conn, "Blocking").Get(*Conn), "True");
  Conn->SetAnswerTimeout(100);
  Dll().Request(Client.get());
  EXPECT_EQ(Events, (Lines{"end False"}));
  Dll().Finalize();
}

}  // namespace
}  // namespace KivTrans2
