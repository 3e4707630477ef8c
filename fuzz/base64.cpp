// File contents and request bodies that clients send in base64 ("file.upload", "ui.fetch").
// Besides crashes it checks that whatever the strict decoder accepts encodes back to the very
// same text: one text per byte string, so that no two spellings pass for one content.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/base/base64.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = pelko::fuzz::bytes(data, size);
  std::string decoded;
  try {
    decoded = pelko::base64::decode(text);
  } catch (const std::exception&) {
    return 0;
  }
  if (pelko::base64::encode(decoded) != text) {
    std::fprintf(stderr, "base64 promise broken: a second spelling was accepted\n");
    std::abort();
  }
  return 0;
}
