// Test support: small checks shared by the test files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace KivTrans2::Testing {

// The message of the exception of class E that Fn raises; a test failure (and
// an empty text) when it raises none.
template <class E>
std::string MessageOf(const std::function<void()>& Fn) {
  try {
    Fn();
  } catch (const E& Error) {
    return Error.Message();
  }
  ADD_FAILURE() << "no exception";
  return "";
}

// Waits on any thread, without serving the main thread's queue, until Done()
// holds (true) or TimeoutMs has passed (false).
inline bool WaitOffMainUntil(const std::function<bool()>& Done, int TimeoutMs) {
  const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (!Done()) {
    if (std::chrono::steady_clock::now() >= Until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace KivTrans2::Testing
