// host/main_thread.h — the main thread and the calls marshalled to it. Public API.
//
// The main thread is the application's thread that runs every component
// operation and receives every library event. It is the thread that loaded the
// library, unless the application names another with SetMainThread() before it
// creates any component. The application drives it by calling CheckSynchronize()
// from its event loop, either periodically or when MainThreadWakeFd() becomes
// readable (or the wake hook fires).
#pragma once

#include <functional>

#include "KivTrans2/host/kiv_export.h"

namespace KivTrans2 {

// Makes the calling thread the main thread. Call before any component exists.
KIV_API void SetMainThread();
KIV_API bool IsMainThread();

// Runs every call queued for the main thread (by Synchronize or
// QueueOnMainThread) when it starts, waiting up to TimeoutMs for the first one
// when none is queued; calls queued while it runs wait for the next call.
// Returns true when at least one call ran. REQUIRES: main thread.
KIV_API bool CheckSynchronize(int TimeoutMs = 0);

// Pumps CheckSynchronize until Done() returns true or TimeoutMs has passed.
// Returns Done()'s last value. REQUIRES: main thread.
KIV_API bool ProcessMessagesUntil(const std::function<bool()>& Done, int TimeoutMs);

// What an event loop waits on for the main thread's work: a file descriptor
// on Linux (an eventfd), an event HANDLE on Windows, as each system's loops
// watch them.
#if defined(_WIN32)
using TWakeHandle = void*;
#else
using TWakeHandle = int;
#endif

// A wake handle that is signalled (readable) while calls are queued for the
// main thread, from the first call of this function on. CheckSynchronize
// drains it. Owned by the library; do not close.
KIV_API TWakeHandle MainThreadWakeFd();

// Called (on the queuing thread) each time a call is queued for the main thread,
// for event loops that cannot watch a file descriptor. Thread safe. Returns once
// no other thread is still inside a call of the hook it replaces, so what that
// hook refers to may be destroyed afterwards (a hook that replaces itself is
// not waited for).
KIV_API void SetMainThreadWakeHook(std::function<void()> Hook);

// Runs Fn on the main thread and waits until it has returned. An exception thrown
// by Fn is rethrown here. Called on the main thread, runs Fn at once.
// Thread safe. Deadlocks if the main thread never pumps; the main thread pumps
// while it waits in TThread::WaitFor.
KIV_API void Synchronize(const std::function<void()>& Fn);

// Queues Fn to run on the main thread at its next CheckSynchronize and returns
// at once, also on the main thread. An exception that leaves Fn is dropped.
// Thread safe.
KIV_API void QueueOnMainThread(std::function<void()> Fn);

}  // namespace KivTrans2
