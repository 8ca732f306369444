/*
 * Sends broadcasts to the loopback broadcast address, keeping tests on this host.
 */
#include "support/loopback.h"

#include "KivTrans2/host/net_settings.h"

namespace KivTrans2::Testing {

void UseLoopbackOnly() {
  SetBroadcastTarget("127.255.255.255");
}

}  // namespace KivTrans2::Testing
