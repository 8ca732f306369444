// KivTrans2.h — the one header an application includes. Public API.
//
// KivTrans2 exchanges requests and answers between applications on a local
// network: a TKivClient writes a request through a TKivConnection (TCP, or
// files in a shared directory) and receives the answer through its events; a
// TKivServer queues requests by priority and answers them one per tick through
// its OnRequest event. Component events run on the application's main thread,
// which the application drives with CheckSynchronize (host/main_thread.h);
// the few that run elsewhere say so where they are declared: TKivServer's
// OnPeerConnect and OnPeerDisconnect on the TCP connection's thread,
// TKivConnection's OnDisconnected on the thread that closes the connection
// (the wait thread when the wait closes it).
#pragma once

// The components and their events.
#include "KivTrans2/client/kiv_client.h"
#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/host/component.h"
#include "KivTrans2/server/kiv_server.h"
// What the events hand to the application.
#include "KivTrans2/discovery/machine.h"
#include "KivTrans2/host/tcp_client.h"
#include "KivTrans2/host/tcp_server.h"
#include "KivTrans2/message/answer.h"
#include "KivTrans2/message/request.h"
// The errors the library raises.
#include "KivTrans2/host/exceptions.h"
#include "KivTrans2/host/net_errors.h"
#include "KivTrans2/message/kiv_errors.h"
// The main thread's pump and its wake, settings and limits, the version.
#include "KivTrans2/host/main_thread.h"
#include "KivTrans2/host/net_settings.h"
#include "KivTrans2/package/version.h"
