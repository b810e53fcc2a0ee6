// Raw frame headers for tests that speak the frame layout by hand.
#pragma once

#include "base/bytes.h"
#include "protocol/codec.h"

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

}  // namespace norvane::test
