// Raw frame headers for tests that speak the frame layout by hand.
#pragma once

#include "base/bytes.h"
#include "protocol/codec.h"
#include "protocol/messages.h"

#include <cstdint>

namespace norvane::test {

// The 16-byte big-endian header of a frame.
inline Bytes frame_header(std::uint64_t id, std::uint64_t length) {
  Bytes out;
  ByteWriter w(out);
  w.put_u64_be(id);
  w.put_u64_be(length);
  return out;
}

// A request whose payload is exactly `payload_size` bytes (at least 44).
inline Request nonces_of_payload(std::uint64_t payload_size) {
  SubmitBlindedNonces r;
  r.nonces.values.push_back(Bytes(static_cast<std::size_t>(payload_size - 44), 0x5a));
  return r;
}

}  // namespace norvane::test
