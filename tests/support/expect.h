// Test support: small checks shared by the test files.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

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

}  // namespace KivTrans2::Testing
