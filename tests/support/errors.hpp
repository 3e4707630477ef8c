// Test support: what a call throws, as its outermost message or its whole chain.
#pragma once

#include <string>

#include "core/base/error.hpp"

namespace pelko::test {

// The message of the Error that `f` throws, or "no error".
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

// The whole chain of what `f` throws, its messages joined with ": ", or "no error".
template <class F>
std::string display_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return display(e);
  }
  return "no error";
}

}  // namespace pelko::test
