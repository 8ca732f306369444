// host/kiv_export.h — symbol visibility for the shared library. Public API.
//
// Only declarations marked KIV_API are exported: on Linux the library is built
// with hidden visibility (libKivTrans2.so), on Windows KIV_API exports from the
// DLL while it is built and imports into the applications that use it.
#pragma once

#if defined(_WIN32)
#if defined(KIVTRANS2_BUILDING)
#define KIV_API __declspec(dllexport)
#else
#define KIV_API __declspec(dllimport)
#endif
#elif defined(KIVTRANS2_BUILDING)
#define KIV_API __attribute__((visibility("default")))
#else
#define KIV_API
#endif

// Marks a private member of an exported class that stays inside the library
// (a DLL exports only what KIV_API names, so nothing is needed on Windows).
#if defined(KIVTRANS2_BUILDING) && !defined(_WIN32)
#define KIV_LOCAL __attribute__((visibility("hidden")))
#else
#define KIV_LOCAL
#endif
