// Fuzzes the client's reply decoder: any payload decodes to a `Reply` that
// re-encodes to the same bytes, or fails with a non-empty text.
#include "check.h"
#include "protocol/codec.h"
#include "protocol/messages.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvane;
  const std::span<const std::uint8_t> input(data, size);
  auto reply = decode<Reply>(input);
  if (reply) {
    fuzz::check_round_trip(*reply, input);
  } else {
    fuzz::check_failure_text(reply.error());
  }
  return 0;
}
