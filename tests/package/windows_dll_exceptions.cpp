// An application of the built DLL (Windows builds only): an exception the
// library raises inside the DLL reaches the application's handler, as its
// own class and as std::exception. Says so and exits 0 when it does; a run
// time that cannot unwind across the DLL ends the program in terminate.
#include <KivTrans2/KivTrans2.h>

#include <cstdio>
#include <exception>

namespace {

struct TOwner : KivTrans2::TRequestOwner {
  bool GetUseTCP() const override { return true; }
};

}  // namespace

int main() {
  TOwner Owner;
  KivTrans2::TRequest Request(&Owner);
  int Caught = 0;
  try {
    Request.ReadLine();  // an empty request: raises at its end
  } catch (const KivTrans2::EKivServerError& E) {
    std::printf("caught EKivServerError: %s\n", E.what());
    ++Caught;
  }
  try {
    Request.ReadLine();
  } catch (const std::exception& E) {
    std::printf("caught std::exception: %s\n", E.what());
    ++Caught;
  }
  if (Caught != 2) return 1;
  std::printf("both reached the application\n");  // what the test looks for
  return 0;
}
