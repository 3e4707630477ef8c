/*
 * Builds the message chains of errors and turns them into text. The wrapping constructors put the
 * context first and append the cause's chain through chain_of, so nested wraps stay one flat list,
 * which display joins.
 */
#include "core/base/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace pelko {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error::Error(std::string context, const std::exception& cause) {
  chain_.push_back(std::move(context));
  auto rest = chain_of(cause);
  chain_.insert(chain_.end(), rest.begin(), rest.end());
}

Error::Error(std::string context, std::exception_ptr cause) {
  chain_.push_back(std::move(context));
  try {
    // The pointer's exception can be examined only by rethrowing it; the pointer must not be null.
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    auto rest = chain_of(e);
    chain_.insert(chain_.end(), rest.begin(), rest.end());
  } catch (...) {
    chain_.push_back("unknown error");
  }
}

std::vector<std::string> chain_of(const std::exception& e) {
  // Without this cast an Error would lose its inner messages, since its what() returns just the
  // outermost.
  if (auto* own = dynamic_cast<const Error*>(&e)) return own->chain();
  return {e.what()};
}

std::string display(const std::exception& e) {
  std::string out;
  for (const auto& m : chain_of(e)) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string display(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return display(x);
  } catch (...) {
    return "unknown error";
  }
}

void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace pelko
