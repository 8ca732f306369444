// The library's version, from the header generated out of the project version.
#include "KivTrans2/package/version.h"

namespace KivTrans2 {

const char* Version() {
  return KIVTRANS2_VERSION_STRING;
}

}  // namespace KivTrans2
