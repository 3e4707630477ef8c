// Test support: the outermost message of what a call throws.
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

}  // namespace pelko::test
