// The component model, registration and form text.
#include "KivTrans2/host/component.h"

#include <algorithm>
#include <mutex>

#include "KivTrans2/host/exceptions.h"
#include "KivTrans2/host/thread.h"
#include "KivTrans2/host/thread_annotations.h"

namespace KivTrans2 {

namespace {
// The flag is thread_local, so a scope on one thread does not mark components created on another.
thread_local bool tDesigning = false;
}  // namespace

// Saving the previous flag lets scopes nest: closing an inner scope leaves an outer one still in
// effect.
TDesignScope::TDesignScope() : FPrevious(tDesigning) {
  tDesigning = true;
}
TDesignScope::~TDesignScope() {
  tDesigning = FPrevious;
}
bool TDesignScope::Active() {
  return tDesigning;
}

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
  // FDesigning is fixed here and not recomputed, so closing a scope later does not clear it.
  FDesigning = tDesigning || (AOwner && AOwner->Designing());
  if (FOwner) FOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // FDestroying is set first so that handlers running during teardown see Destroying().
  FDestroying = true;
  // Tell everyone who watches this component, and stop watching others.
  std::vector<TComponent*> Watchers = FFreeNotifies;
  FFreeNotifies.clear();
  for (TComponent* W : Watchers) {
    auto& Theirs = W->FFreeNotifies;
    // Links are mutual, so each side is unlinked before it hears opRemove.
    Theirs.erase(std::remove(Theirs.begin(), Theirs.end(), this), Theirs.end());
    W->Notification(this, TOperation::opRemove);
  }
  // Owned components go last first; each takes itself off this list.
  while (!FComponents.empty()) delete FComponents.back();
  // By this point each owned child has deleted itself from FComponents. Leaving the owner then
  // notifies the siblings and the owner.
  if (FOwner) FOwner->RemoveComponent(this);
}

TComponent* TComponent::Components(int Index) const {
  // Any index outside 0..ComponentCount()-1 raises EListError.
  if (Index < 0 || Index >= ComponentCount()) throw EListError("List index out of bounds");
  return FComponents[static_cast<size_t>(Index)];
}

TComponent* TComponent::FindComponent(const std::string& AName) const {
  // An empty name never matches, even an unnamed child. Only direct children are searched, and
  // with duplicate names the first one wins.
  if (AName.empty()) return nullptr;
  for (TComponent* C : FComponents)
    if (C->Name() == AName) return C;
  return nullptr;
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  // The link is added in both directions, each at most once, so repeated calls add no duplicates.
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
  auto& Theirs = AComponent->FFreeNotifies;
  if (std::find(Theirs.begin(), Theirs.end(), this) == Theirs.end()) Theirs.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (!AComponent) return;
  // Both directions are removed. Removing a component that is not linked does nothing.
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent),
                      FFreeNotifies.end());
  auto& Theirs = AComponent->FFreeNotifies;
  Theirs.erase(std::remove(Theirs.begin(), Theirs.end(), this), Theirs.end());
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {}

void TComponent::InsertComponent(TComponent* AComponent) {
  // Appending keeps Components(I) in creation order, which is the order SaveForm writes. Only the
  // other children are told of the insert; the owner is not.
  FComponents.push_back(AComponent);
  for (TComponent* C : FComponents)
    if (C != AComponent) C->Notification(AComponent, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  // The component leaves the list before anyone is told, so handlers never see it there. During
  // the owner's own destruction, the call to Notification below reaches only the base version,
  // because the derived parts are already gone.
  FComponents.erase(std::remove(FComponents.begin(), FComponents.end(), AComponent),
                    FComponents.end());
  // Siblings may refer to the removed component (a client to its connection).
  for (TComponent* C : FComponents) C->Notification(AComponent, TOperation::opRemove);
  Notification(AComponent, TOperation::opRemove);
}

const TComponentClass& TOwnerComponent::ClassInfo() const {
  // The function-local static is built once, on the first call. Its empty property list means
  // SaveForm writes only the object line and the children.
  static const TComponentClass Class{
      "TOwnerComponent", [](TComponent* AOwner) { return new TOwnerComponent(AOwner); }, {}};
  return Class;
}

std::string BoolToText(bool Value) {
  return Value ? "True" : "False";
}

bool TextToBool(const std::string& Text) {
  // The match is exact and case-sensitive, so "true" raises.
  if (Text == "True") return true;
  if (Text == "False") return false;
  throw EConvertError("'" + Text + "' is not a valid boolean value");
}

bool IsPropertyStored(const TComponent& Component, const TPropertyInfo& Property) {
  // Events and properties without a getter are never written.
  if (Property.Kind == TPropertyKind::Event || !Property.Get) return false;
  std::string Value = Property.Get(Component);
  // With a declared default, a property is stored only when its text differs. For example, Default
  // "5" with value "5" is skipped. Without a default, any non-empty value is stored.
  if (Property.Default) return Value != *Property.Default;
  return !Value.empty();
}

// --- Registration -------------------------------------------------------------

namespace {

struct TRegistry {
  TMutex Lock;
  std::vector<TPalettePage> Pages KIV_GUARDED_BY(Lock);
  std::vector<const TComponentClass*> Classes KIV_GUARDED_BY(Lock);
};

TRegistry& Registry() {
  // The registry is never deleted, so calls made while other statics are destroyed still find it.
  static TRegistry* R = new TRegistry();
  return *R;
}

void AddClassLocked(TRegistry& R, const TComponentClass* Class) KIV_REQUIRES(R.Lock) {
  // Classes holds each pointer once, however many pages list it. The caller holds Lock.
  if (std::find(R.Classes.begin(), R.Classes.end(), Class) == R.Classes.end())
    R.Classes.push_back(Class);
}

}  // namespace

void RegisterComponents(const std::string& Page,
                        const std::vector<const TComponentClass*>& Classes) {
  AssertMainThread("RegisterComponents");
  TRegistry& R = Registry();
  TLockGuard Lock(R.Lock);
  auto It = std::find_if(R.Pages.begin(), R.Pages.end(),
                         [&](const TPalettePage& P) { return P.Name == Page; });
  if (It == R.Pages.end()) {
    R.Pages.push_back({Page, {}});
    // The iterator is refetched because push_back may invalidate the old one. Pages keep the order
    // of their first registration.
    It = R.Pages.end() - 1;
  }
  for (const TComponentClass* Class : Classes) {
    if (!Class) continue;
    AddClassLocked(R, Class);
    // A class may appear on several pages, but at most once on each.
    if (std::find(It->Classes.begin(), It->Classes.end(), Class) == It->Classes.end())
      It->Classes.push_back(Class);
  }
}

void RegisterClass(const TComponentClass* Class) {
  if (!Class) return;
  TRegistry& R = Registry();
  TLockGuard Lock(R.Lock);
  AddClassLocked(R, Class);
}

void UnRegisterClasses() {
  TRegistry& R = Registry();
  TLockGuard Lock(R.Lock);
  // Afterwards FindComponentClass and CreateComponent find nothing until classes are registered
  // again.
  R.Pages.clear();
  R.Classes.clear();
}

std::vector<TPalettePage> PalettePages() {
  TRegistry& R = Registry();
  TLockGuard Lock(R.Lock);
  // A copy is returned under the lock; the class pointers inside it stay shared.
  return R.Pages;
}

const TComponentClass* FindComponentClass(const std::string& ClassName) {
  TRegistry& R = Registry();
  TLockGuard Lock(R.Lock);
  // Deduplication is by pointer, so two descriptions with the same name can coexist. The one
  // registered first wins.
  for (const TComponentClass* C : R.Classes)
    if (C->ClassName == ClassName) return C;
  return nullptr;
}

TComponent* CreateComponent(const std::string& ClassName, TComponent* AOwner) {
  const TComponentClass* Class = FindComponentClass(ClassName);
  // Create runs after the registry lock has been released.
  return Class ? Class->Create(AOwner) : nullptr;
}

// --- Forms ----------------------------------------------------------------------

namespace {

// Printable runs are quoted and other bytes become #NNN. For example, "it's" followed by a newline
// gives 'it''s'#10.
std::string QuoteString(const std::string& Value) {
  std::string Out;
  bool InQuote = false;
  for (unsigned char C : Value) {
    // Iterating as unsigned char makes bytes from 0x80 up come out as 128 to 255, not as negative
    // numbers.
    if (C < 0x20 || C >= 0x7F) {
      if (InQuote) Out += '\'';
      InQuote = false;
      Out += '#' + std::to_string(C);
    } else {
      if (!InQuote) Out += '\'';
      InQuote = true;
      if (C == '\'') Out += '\'';
      Out += static_cast<char>(C);
    }
  }
  if (InQuote) Out += '\'';
  // An empty value still yields a token, so the line reads back.
  if (Out.empty()) Out = "''";
  return Out;
}

[[noreturn]] void FormError(int LineNo, const std::string& What) {
  throw Exception("Form line " + std::to_string(LineNo) + ": " + What);
}

// This reverses QuoteString: quoted runs and #NNN codes must follow one another directly, and
// anything else, even a blank between them, raises. For example, 'a'#10'b' gives a, a newline and
// b.
std::string UnquoteString(const std::string& Text, int LineNo) {
  std::string Out;
  size_t I = 0;
  while (I < Text.size()) {
    if (Text[I] == '\'') {
      ++I;
      for (;;) {
        if (I >= Text.size()) FormError(LineNo, "unterminated string");
        if (Text[I] == '\'') {
          // A doubled quote inside a run yields one quote, while a single quote ends the run.
          if (I + 1 < Text.size() && Text[I + 1] == '\'') {
            Out += '\'';
            I += 2;
            continue;
          }
          ++I;
          break;
        }
        Out += Text[I++];
      }
    } else if (Text[I] == '#') {
      ++I;
      size_t Start = I;
      while (I < Text.size() && Text[I] >= '0' && Text[I] <= '9') ++I;
      if (Start == I) FormError(LineNo, "bad character code");
      int Code = std::stoi(Text.substr(Start, I - Start));
      // Codes 0 to 255 each become one byte, and larger codes raise.
      if (Code > 255) FormError(LineNo, "bad character code");
      Out += static_cast<char>(Code);
    } else {
      FormError(LineNo, "bad string value");
    }
  }
  return Out;
}

void SaveComponent(const TComponent& C, int Depth, std::string& Out) {
  // Each level indents two spaces, and property lines sit one step deeper than their object line.
  std::string Indent(static_cast<size_t>(Depth) * 2, ' ');
  Out += Indent + "object " + C.Name() + ": " + C.ClassName() + "\n";
  for (const TPropertyInfo& P : C.ClassInfo().Properties) {
    if (!IsPropertyStored(C, P)) continue;
    std::string Value = P.Get(C);
    // Only string values are quoted; other kinds are written as their getter's text.
    if (P.Kind == TPropertyKind::String) Value = QuoteString(Value);
    Out += Indent + "  " + P.Name + " = " + Value + "\n";
  }
  for (int I = 0; I < C.ComponentCount(); ++I) SaveComponent(*C.Components(I), Depth + 1, Out);
  Out += Indent + "end\n";
}

std::string Strip(const std::string& S) {
  // Blanks, tabs and CR are trimmed, so CRLF text parses. An all-blank line becomes "".
  size_t B = S.find_first_not_of(" \t\r");
  if (B == std::string::npos) return "";
  size_t E = S.find_last_not_of(" \t\r");
  return S.substr(B, E - B + 1);
}

}  // namespace

std::string SaveForm(const TComponent& Root) {
  std::string Out;
  // Root itself is not written; its owned components start at depth 0.
  for (int I = 0; I < Root.ComponentCount(); ++I) SaveComponent(*Root.Components(I), 0, Out);
  return Out;
}

namespace {

// LoadForm's state while it reads a form's text line by line.
class TFormReader {
 public:
  // The stack starts at Root, so top-level objects are created owned by Root.
  explicit TFormReader(TComponent& Root) : FRoot(Root), FStack{&Root} {}

  void Line(const std::string& Line, int LineNo) {
    FLineNo = LineNo;
    if (Line.empty()) return;
    // rfind with position 0 tests only for the prefix.
    if (Line.rfind("object ", 0) == 0)
      Object(Line);
    else if (Line == "end")
      End();
    else
      Property(Line);
  }

  // The text has been read: component references are resolved, then every
  // created component is told it is loaded.
  void Finish() {
    // A stack holding only Root means every object was closed.
    if (FStack.size() != 1) FormError(FLineNo, "missing 'end'");
    for (const TFixup& F : FFixups) {
      // An empty target is passed to Set unchecked; any other target must be a direct component of
      // Root.
      if (!FRoot.FindComponent(F.Target) && !F.Target.empty())
        FormError(F.LineNo, "component " + F.Target + " not found");
      F.Property->Set(*F.Component, F.Target);
    }
    // Loaded runs after all references are set, in creation order, with parents before children.
    for (TComponent* C : FCreated) C->Loaded();
  }

 private:
  struct TFixup {
    TComponent* Component;
    const TPropertyInfo* Property;
    std::string Target;
    int LineNo;
  };

  // "object Name: Class"
  void Object(const std::string& Line) {
    // 7 is the length of "object ".
    std::string Rest = Strip(Line.substr(7));
    size_t Colon = Rest.find(':');
    if (Colon == std::string::npos) FormError(FLineNo, "expected 'object Name: Class'");
    std::string Name = Strip(Rest.substr(0, Colon));
    std::string ClassName = Strip(Rest.substr(Colon + 1));
    // The owner is the current top of the stack, so nesting in the text becomes ownership.
    TComponent* C = CreateComponent(ClassName, FStack.back());
    if (!C) FormError(FLineNo, "class " + ClassName + " not found");
    C->SetName(Name);
    // BeginLoading comes before any property line, so setters see Loading(); Loaded clears it in
    // Finish.
    C->BeginLoading();
    FCreated.push_back(C);
    FStack.push_back(C);
  }

  void End() {
    // Root itself can never be popped.
    if (FStack.size() < 2) FormError(FLineNo, "unexpected 'end'");
    FStack.pop_back();
  }

  // "Property = Value"; a component reference waits until every component exists.
  void Property(const std::string& Line) {
    if (FStack.size() < 2) FormError(FLineNo, "property outside an object");
    // The split is at the first '=', so a string value may itself contain '='.
    size_t Eq = Line.find('=');
    if (Eq == std::string::npos) FormError(FLineNo, "expected 'Property = Value'");
    std::string PropName = Strip(Line.substr(0, Eq));
    std::string Value = Strip(Line.substr(Eq + 1));
    TComponent* C = FStack.back();
    const TPropertyInfo* Found = nullptr;
    for (const TPropertyInfo& P : C->ClassInfo().Properties)
      if (P.Name == PropName) Found = &P;
    // Events have no Set, so any event line raises.
    if (!Found || !Found->Set)
      FormError(FLineNo, "property " + PropName + " of " + C->ClassName() + " cannot be loaded");
    if (Found->Kind == TPropertyKind::Component) {
      // The reference is deferred because its target may be declared later in the text.
      FFixups.push_back({C, Found, Value, FLineNo});
      return;
    }
    if (Found->Kind == TPropertyKind::String) Value = UnquoteString(Value, FLineNo);
    Found->Set(*C, Value);
  }

  TComponent& FRoot;
  std::vector<TComponent*> FStack;
  std::vector<TComponent*> FCreated;
  std::vector<TFixup> FFixups;
  int FLineNo = 0;
};

}  // namespace

void LoadForm(TComponent& Root, const std::string& Text) {
  AssertMainThread("LoadForm");
  TFormReader Reader(Root);
  int LineNo = 0;
  size_t Pos = 0;
  // The <= test lets the last line be read without a trailing newline. Text ending in '\n' yields
  // one final empty line, which Line skips.
  while (Pos <= Text.size()) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string::npos) End = Text.size();
    std::string Line = Strip(Text.substr(Pos, End - Pos));
    Pos = End + 1;
    Reader.Line(Line, ++LineNo);
  }
  Reader.Finish();
}

}  // namespace KivTrans2
