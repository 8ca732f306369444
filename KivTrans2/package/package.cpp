// The package: registration, the unit's start-up and shut-down, the entry
// points a package loader calls, and what loading and unloading the library do.
#include "KivTrans2/package/package.h"

#include <iterator>
#include <mutex>

#include "KivTrans2/client/kiv_client.h"
#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/thread.h"
#include "KivTrans2/host/thread_annotations.h"
#include "KivTrans2/package/entry_points.h"
#include "KivTrans2/package/resources.h"
#include "KivTrans2/server/kiv_server.h"

namespace KivTrans2 {

namespace {

struct TUnitState {
  TMutex Lock;
  int StartCount KIV_GUARDED_BY(Lock) = 0;      // start-ups not yet matched by a shut-down
  bool LoadStart KIV_GUARDED_BY(Lock) = false;  // one of them is the start-up loading ran
};

TUnitState& UnitState() {
  // Never destroyed: unloading may still reach it.
  static TUnitState* State = new TUnitState();
  return *State;
}

const TPackageUnitInfo kUnits[] = {{kPackageName, &StartUpUnit, &ShutDownUnit}};

void RunStartUpSections() {
  for (const TPackageUnitInfo& Unit : kUnits)
    if (Unit.Initialization) Unit.Initialization();
}

void RunShutDownSections() {
  for (size_t I = std::size(kUnits); I-- > 0;)
    if (kUnits[I].Finalization) kUnits[I].Finalization();
}

// True (once) when the start-up that loading ran is still unclaimed: the
// loader's first Initialize takes it over instead of nesting inside it.
bool TakeOverLoadStart() {
  TUnitState& S = UnitState();
  TLockGuard Lock(S.Lock);
  bool Taken = S.LoadStart;
  S.LoadStart = false;
  return Taken;
}

const TPackageInfoTable kPackageInfoTable = {
    sizeof(TPackageInfoTable),
    kPackageName,
    static_cast<int32_t>(std::size(kUnits)),
    kUnits,
    &Register,
    &PalettePages,
    &FindComponentClass,
    &CreateComponent,
    &LookupResource,
    &ProcessMessagesUntil,
};

#if !defined(_WIN32)
// Mapping the library attaches the module; unmapping detaches it. (The
// Windows builds do both in DllMain.)
struct TModule {
  TModule() { AttachModule(); }
  ~TModule() { DetachModule(); }
};

const TModule kModule;
#endif

}  // namespace

// Registers the package's resources and starts its unit, so that a program
// linked against the library is ready from its first line.
void AttachModule() {
  RegisterResources(kPackageName, PackageResources());
  RunStartUpSections();
  TUnitState& S = UnitState();
  TLockGuard Lock(S.Lock);
  S.LoadStart = true;
}

void DetachModule() {
  UnRegisterResources(kPackageName);
}

void Register() {
  AssertMainThread("Register");
  RegisterComponents(kPackageName,
                     {&TKivServer::Class(), &TKivConnection::Class(), &TKivClient::Class()});
}

void StartUpUnit() {
  TUnitState& S = UnitState();
  TLockGuard Lock(S.Lock);
  if (S.StartCount++ > 0) return;
  Randomize();
  SetRequestCounter(0);
}

void ShutDownUnit() {
  TUnitState& S = UnitState();
  TLockGuard Lock(S.Lock);
  if (S.StartCount == 0) return;
  if (--S.StartCount == 0) S.LoadStart = false;
}

bool UnitStarted() {
  TUnitState& S = UnitState();
  TLockGuard Lock(S.Lock);
  return S.StartCount > 0;
}

}  // namespace KivTrans2

extern "C" {

void Initialize(void) {
  if (KivTrans2::TakeOverLoadStart()) return;
  KivTrans2::RunStartUpSections();
}

void Finalize(void) {
  KivTrans2::RunShutDownSections();
}

const KivTrans2::TPackageInfoTable* GetPackageInfoTable(void) {
  return &KivTrans2::kPackageInfoTable;
}

}  // extern "C"
