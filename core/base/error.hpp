// Errors: an exception that carries a chain of messages, outermost first.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pelko {

class Error : public std::exception {
 public:
  explicit Error(std::string message);
  // `context` becomes the outermost message; the cause's chain follows it.
  Error(std::string context, const std::exception& cause);
  Error(std::string context, std::exception_ptr cause);

  const char* what() const noexcept override { return chain_.front().c_str(); }
  // The outermost message (what an RPC error reply carries).
  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

// The chain of any exception: an Error's own chain, else its what().
std::vector<std::string> chain_of(const std::exception& e);
// Messages joined with ": ", as chat lines, window results and diagnostics show an error.
std::string display(const std::exception& e);
std::string display(std::exception_ptr e);

template <class... A>
[[noreturn]] void fail(fmt::format_string<A...> pattern, A&&... args) {
  throw Error(fmt::format(pattern, std::forward<A>(args)...));
}

// Runs f; whatever it throws comes out wrapped with `context` as the outermost message.
template <class F>
auto with_context(const std::string& context, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw Error(context, e);
  }
}

// Runs f; whatever it throws comes out as one message that holds the whole chain ("a: b"),
// for a failure whose reader sees only the outermost message (an RPC error reply).
template <class F>
auto with_whole_message(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw Error(display(e));
  }
}

// Unrecoverable faults (a broken invariant): prints the message and aborts.
[[noreturn]] void fatal(const std::string& message);

}  // namespace pelko
