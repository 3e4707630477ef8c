// One text the relay sends this PC on its link: read as the link reads it, and a client's
// frame carried in it read as the request gate reads it.
#include <exception>

#include "core/relay.hpp"
#include "fuzz/fuzz.hpp"
#include "proto/rpc.hpp"

using namespace pelko;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto event = relay::read_event(std::string(fuzz::bytes(data, size)));
  if (!event || event->kind != relay::Event::Kind::Frame) return 0;
  try {
    proto::read_request(event->frame);
  } catch (const std::exception&) {
    // Answered with -32700 on the channel.
  }
  return 0;
}
