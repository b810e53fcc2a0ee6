// Fuzzes the verifier's request decoder: any payload decodes to a `Request`
// that re-encodes to the same bytes, or fails with a text that can travel
// back in an `UndecodableRequest` reply.
#include "check.h"
#include "protocol/codec.h"
#include "protocol/messages.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvane;
  const std::span<const std::uint8_t> input(data, size);
  auto request = decode<Request>(input);
  if (request) {
    fuzz::check_round_trip(*request, input);
  } else {
    fuzz::check_failure_text(request.error());
    // The answer to it must encode like any other reply.
    const Reply reply = ReplyError(UndecodableRequest{request.error().text});
    Bytes out;
    encode(reply, out);
    NORVANE_FUZZ_CHECK(out.size() == encoded_size(reply));
  }
  return 0;
}
