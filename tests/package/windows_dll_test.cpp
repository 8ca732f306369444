// The built DLL as Windows loads it (Windows builds only): the entry points by
// their plain names, the resources the .rc file puts in, the version block.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/host/resources.h"
#include "KivTrans2/package/package.h"
#include "KivTrans2/package/resources.h"
#include "support/net_support.h"
#include "windows_exports.h"

namespace KivTrans2 {
namespace {

class WindowsDllTest : public testing::Test {
 protected:
  void SetUp() override {
    FModule = ::LoadLibraryA(KIVTRANS2_DLL_PATH);
    ASSERT_NE(FModule, nullptr) << KIVTRANS2_DLL_PATH << ": error " << ::GetLastError();
  }
  void TearDown() override {
    if (FModule) ::FreeLibrary(FModule);
  }

  // A resource's bytes, or nothing with the reason as a test failure.
  std::string Resource(const char* Type, const char* Name) {
    HRSRC Info = ::FindResourceA(FModule, Name, Type);
    if (Info == nullptr) {
      ADD_FAILURE() << "no resource " << Name;
      return "";
    }
    HGLOBAL Loaded = ::LoadResource(FModule, Info);
    const void* Data = Loaded ? ::LockResource(Loaded) : nullptr;
    if (Data == nullptr) {
      ADD_FAILURE() << "resource " << Name << " cannot be loaded";
      return "";
    }
    return std::string(static_cast<const char*>(Data), ::SizeofResource(FModule, Info));
  }

  HMODULE FModule = nullptr;
};

TEST_F(WindowsDllTest, ExportsTheEntryPointsByTheirPlainNames) {
  for (const char* Name :
       {kInitializeEntryPoint, kFinalizeEntryPoint, kGetPackageInfoTableEntryPoint})
    EXPECT_NE(reinterpret_cast<void*>(::GetProcAddress(FModule, Name)), nullptr) << Name;
  EXPECT_EQ(reinterpret_cast<void*>(::GetProcAddress(FModule, "_Initialize@0")), nullptr);
  auto Table = Testing::Exported<TGetPackageInfoTableProc>(FModule, kGetPackageInfoTableEntryPoint);
  ASSERT_NE(Table, nullptr);
  EXPECT_NE(Table(), nullptr);
}

TEST_F(WindowsDllTest, CarriesThePaletteBitmapsDescriptionAndIcon) {
  // The library's own images, as the DLL's resources hold them (a BITMAP
  // resource is the file without its 14-byte header).
  int Bitmaps = 0;
  for (const TResource& R : PackageResources()) {
    if (R.Type != kResBitmap) continue;
    std::string Name = R.Name;
    for (char& C : Name) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    const std::string Stored = Resource(MAKEINTRESOURCEA(2) /* RT_BITMAP */, Name.c_str());
    EXPECT_EQ(Stored.size(), 392u) << Name;
    EXPECT_TRUE(Stored == R.Data) << Name << " differs from the library's own bitmap";
    ++Bitmaps;
  }
  EXPECT_EQ(Bitmaps, 3);
  for (const char* Name : {"TKIVCLIENT", "TKIVCONNECTION", "TKIVSERVER"})
    EXPECT_NE(::FindResourceA(FModule, Name, MAKEINTRESOURCEA(2)), nullptr) << Name;
  EXPECT_EQ(Resource(MAKEINTRESOURCEA(10) /* RT_RCDATA */, "DESCRIPTION"),
            std::string("K\0i\0v\0T\0r\0a\0n\0s\0\x32\0\0\0", 20));
  EXPECT_EQ(DecodePackageInfo(Resource(MAKEINTRESOURCEA(10), "PACKAGEINFO")).Contains,
            std::vector<std::string>{"KivTrans2"});
  // The main icon: a 32x32 image of 16 colours.
  HICON Icon = static_cast<HICON>(::LoadImageA(FModule, "MAINICON", IMAGE_ICON, 32, 32, 0));
  ASSERT_NE(Icon, nullptr);
  ICONINFO IconInfo = {};
  ASSERT_TRUE(::GetIconInfo(Icon, &IconInfo));
  BITMAP Mask = {};
  ::GetObjectA(IconInfo.hbmMask, sizeof Mask, &Mask);
  EXPECT_EQ(Mask.bmWidth, 32);
  if (IconInfo.hbmColor) ::DeleteObject(IconInfo.hbmColor);
  ::DeleteObject(IconInfo.hbmMask);
  ::DestroyIcon(Icon);
}

TEST_F(WindowsDllTest, VersionIs1000) {
  DWORD Ignored = 0;
  const DWORD Size = ::GetFileVersionInfoSizeA(KIVTRANS2_DLL_PATH, &Ignored);
  ASSERT_GT(Size, 0u);
  std::vector<char> Block(Size);
  ASSERT_TRUE(::GetFileVersionInfoA(KIVTRANS2_DLL_PATH, 0, Size, Block.data()));
  VS_FIXEDFILEINFO* Fixed = nullptr;
  UINT Length = 0;
  ASSERT_TRUE(::VerQueryValueA(Block.data(), "\\", reinterpret_cast<void**>(&Fixed), &Length));
  ASSERT_NE(Fixed, nullptr);
  EXPECT_EQ(Fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(Fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(Fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(Fixed->dwProductVersionLS, 0u);
  char* Text = nullptr;
  ASSERT_TRUE(::VerQueryValueA(Block.data(), "\\StringFileInfo\\040904E4\\FileVersion",
                               reinterpret_cast<void**>(&Text), &Length));
  EXPECT_STREQ(Text, "1.0.0.0");
}

// A thread of the application that connected through the DLL (and so waited
// on a socket in it) may end after the DLL has been unloaded: what the DLL
// keeps for that thread is released then without calling into it.
TEST_F(WindowsDllTest, AThreadThatConnectedThroughTheDllEndsCleanlyAfterTheDllIsUnloaded) {
  using TMember = void(KIV_MEMBER_CALL*)(TKivConnection*);
  auto Register = Testing::Exported<TPackageProc>(FModule, kRegisterEntryPoint);
  auto GetTable =
      Testing::Exported<TGetPackageInfoTableProc>(FModule, kGetPackageInfoTableEntryPoint);
  auto Connect = Testing::Exported<TMember>(FModule, "_ZN9KivTrans214TKivConnection7ConnectEv");
  auto Disconnect =
      Testing::Exported<TMember>(FModule, "_ZN9KivTrans214TKivConnection10DisconnectEv");
  ASSERT_TRUE(Register && GetTable && Connect && Disconnect);
  Testing::TLineServer Peer;
  Register();
  std::unique_ptr<TComponent> C(GetTable()->CreateComponent("TKivConnection", nullptr));
  ASSERT_NE(C, nullptr);
  auto* Conn = static_cast<TKivConnection*>(C.get());
  for (const TPropertyInfo& P : Conn->ClassInfo().Properties) {
    if (P.Name == "Host") P.Set(*Conn, "127.0.0.1");
    if (P.Name == "Port") P.Set(*Conn, std::to_string(Peer.Port()));
  }
  std::promise<void> Unloaded;
  std::promise<std::string> Used;
  std::thread User([&] {
    std::string Result = "connected";
    try {
      Connect(Conn);
      Disconnect(Conn);
    } catch (const std::exception& E) {
      Result = E.what();
    }
    Used.set_value(Result);
    Unloaded.get_future().wait();
  });
  const std::string Result = Used.get_future().get();
  C.reset();
  EXPECT_TRUE(::FreeLibrary(FModule));  // the thread must end before any return
  FModule = nullptr;
  Unloaded.set_value();
  User.join();  // a call into the unloaded DLL at the thread's end would fault here
  EXPECT_EQ(Result, "connected");
  EXPECT_TRUE(Peer.WaitForClose());
}

}  // namespace
}  // namespace KivTrans2
