// Text conversion, time and chance.
#include "KivTrans2/host/sysutils.h"

#include <chrono>
#include <climits>
#include <mutex>
#include <random>

#include "KivTrans2/host/exceptions.h"
#include "KivTrans2/host/platform.h"
#include "KivTrans2/host/thread_annotations.h"

namespace KivTrans2 {

int32_t StrToInt(const std::string& Text) {
  size_t I = 0;
  bool Negative = false;
  if (I < Text.size() && (Text[I] == '-' || Text[I] == '+')) {
    Negative = Text[I] == '-';
    ++I;
  }
  if (I == Text.size()) throw EConvertError("'" + Text + "' is not a valid integer value");
  int64_t Value = 0;
  for (; I < Text.size(); ++I) {
    char C = Text[I];
    if (C < '0' || C > '9') throw EConvertError("'" + Text + "' is not a valid integer value");
    Value = Value * 10 + (C - '0');
    // Bounding at INT32_MAX + 1 lets "-2147483648" reach the sign step and keeps the 64-bit sum
    // far from overflow: "2147483648" passes here but fails the range check below unless it was
    // negative.
    if (Value > static_cast<int64_t>(INT32_MAX) + 1)
      throw EConvertError("'" + Text + "' is not a valid integer value");
  }
  if (Negative) Value = -Value;
  if (Value > INT32_MAX || Value < INT32_MIN)
    throw EConvertError("'" + Text + "' is not a valid integer value");
  return static_cast<int32_t>(Value);
}

std::string IntToStr(int64_t Value) {
  return std::to_string(Value);
}

namespace {
bool IsBlank(char C) {
  // Every byte up to 0x20 counts, control bytes included; the unsigned cast keeps bytes from 0x80
  // up, which are negative as char, from counting.
  return static_cast<unsigned char>(C) <= 0x20;
}
}  // namespace

std::string Trim(const std::string& Text) {
  size_t B = 0, E = Text.size();
  while (B < E && IsBlank(Text[B])) ++B;
  while (E > B && IsBlank(Text[E - 1])) --E;
  return Text.substr(B, E - B);
}

std::string TrimLeft(const std::string& Text) {
  size_t B = 0;
  while (B < Text.size() && IsBlank(Text[B])) ++B;
  return Text.substr(B);
}

double Now() {
  using namespace std::chrono;
  auto Since = system_clock::now().time_since_epoch();
  const int64_t Secs = duration_cast<seconds>(Since).count();
  // Microseconds past the whole second as a fraction: 1.25 s since the epoch gives 0.25.
  double Frac = duration_cast<microseconds>(Since).count() % 1000000 / 1e6;
  // Days from 1899-12-30 to 1970-01-01 are 25569; shift by the local offset.
  double LocalSecs =
      static_cast<double>(Secs) + static_cast<double>(Platform::UtcOffsetSeconds(Secs)) + Frac;
  // Worked: at the epoch with offset 0 this gives 25569.0; 36 hours later it gives 25570.5.
  return 25569.0 + LocalSecs / 86400.0;
}

int64_t TickCountMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {
TMutex& RandomLock() {
  static TMutex Lock;
  return Lock;
}
std::mt19937& Generator() KIV_REQUIRES(RandomLock()) {
  // Fixed seed: until Randomize or RandSeed runs, every run of the process draws the same
  // sequence.
  static std::mt19937 Gen(12345u);
  return Gen;
}
}  // namespace

void Randomize() {
  auto Seed =
      static_cast<uint32_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count() ^
                            (std::random_device{}() << 1));
  RandSeed(Seed);
}

void RandSeed(uint32_t Seed) {
  TLockGuard Lock(RandomLock());
  Generator().seed(Seed);
}

int Random(int N) {
  // N of 1 or less returns 0 without locking or advancing the generator.
  if (N <= 1) return 0;
  TLockGuard Lock(RandomLock());
  std::uniform_int_distribution<int> Dist(0, N - 1);
  return Dist(Generator());
}

}  // namespace KivTrans2
