// The resource registry.
#include "KivTrans2/host/resources.h"
#include "KivTrans2/host/thread_annotations.h"

#include <algorithm>
#include <mutex>

namespace KivTrans2 {

namespace {

// RegisterResources appends a module's set as one run after erasing its old one, so re-registering
// moves that module behind the others.
struct TResourceRegistry {
  TMutex Lock;
  std::vector<TResource> Items KIV_GUARDED_BY(Lock);  // grouped by module
};

TResourceRegistry& Registry() {
  // Never destroyed: a module may withdraw its resources while the process exits.
  static TResourceRegistry* R = new TResourceRegistry();
  return *R;
}

// Removes each resource of Module in place, keeping the others' order; the caller must hold the
// registry's lock.
void EraseModuleLocked(std::vector<TResource>& Items, const std::string& Module) {
  Items.erase(std::remove_if(Items.begin(), Items.end(),
                             [&](const TResource& R) { return R.Module == Module; }),
              Items.end());
}

}  // namespace

void RegisterResources(const std::string& Module, std::vector<TResource> Resources) {
  // Done before locking; Resources is a by-value parameter, so only this function's vector is
  // changed.
  for (TResource& R : Resources) R.Module = Module;
  TResourceRegistry& Reg = Registry();
  TLockGuard Lock(Reg.Lock);
  // Erase and append under one lock, so a lookup sees the old set or the new one, never neither.
  EraseModuleLocked(Reg.Items, Module);
  for (TResource& R : Resources) Reg.Items.push_back(std::move(R));
}

void UnRegisterResources(const std::string& Module) {
  TResourceRegistry& Reg = Registry();
  TLockGuard Lock(Reg.Lock);
  EraseModuleLocked(Reg.Items, Module);
}

std::optional<TResource> LookupResource(const std::string& Type, const std::string& Name) {
  TResourceRegistry& Reg = Registry();
  TLockGuard Lock(Reg.Lock);
  for (const TResource& R : Reg.Items)
    if (R.Type == Type && R.Name == Name) return R;
  return std::nullopt;
}

std::vector<TResource> ListResources() {
  TResourceRegistry& Reg = Registry();
  TLockGuard Lock(Reg.Lock);
  // A copy made under the lock.
  return Reg.Items;
}

}  // namespace KivTrans2
