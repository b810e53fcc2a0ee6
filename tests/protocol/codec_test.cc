/*
 * Checks the protocol codec against hand-built byte layouts: each value must encode to exact
 * bytes, have its length predicted by encoded_size, and decode back equal, while malformed
 * payloads must fail with exact error texts. Helpers build expected bytes from lowercase hex,
 * little-endian u64 counts and concatenation; on the wire, variant indices are four little-endian
 * bytes and lengths are eight. The global operator new is replaced so that, while
 * g_watch_allocations is set, the largest single allocation is recorded. The huge-count test
 * resets and reads that value around each decode to bound how much the decoder reserves from a
 * peer's count.
 */
#include "protocol/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// The largest single allocation made while `g_watch_allocations` is set, so
// that a test can see how much a decoder reserved ahead of reading.
namespace {
// Set only around the decode being measured, so allocations made while building payloads or by the
// test framework are not counted.
std::atomic<bool> g_watch_allocations{false};
std::atomic<std::size_t> g_largest_allocation{0};
}  // namespace

// Every allocation goes through malloc, which is why the deletes below use free. A zero-size
// request asks malloc for one byte so a usable pointer comes back, and a failed malloc throws
// bad_alloc as operator new must.
void* operator new(std::size_t size) {
  if (g_watch_allocations.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads seen on failure, so the loop retries only while size still
    // exceeds the stored maximum. For example, with seen 100 and size 200 it stores 200, but if
    // another thread stored 300 first, seen becomes 300 and the loop ends.
    while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
// g++ sees, where these are inlined, the pointer of a `new` handed to
// free(); that is what the replaced `new` above allocates it with.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced too, so deallocations that pass a size also reach free.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace norvane {
namespace {

// Reads two lowercase hex digits per byte, high digit first. Every other character, spaces and
// uppercase included, is skipped, so "01000000 00000000" gives eight bytes, and an odd final digit
// is dropped.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      // For "ab", nibble is 10 and v is 11, giving 10*16+11 = 0xab.
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Least significant byte first, the form every count and length takes on the wire: u64le(16) is 10
// 00 00 00 00 00 00 00.
Bytes u64le(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// Bytes 0 through 15 in order, which is what the 16 raw bytes of kIdField spell out.
SessionId sample_id() {
  SessionId id;
  for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  return id;
}

// Every byte of the label is set to b; the layouts expect 32 such bytes per label, as repeat(0x11,
// 32).
Label label_of(std::uint8_t b) {
  Label l;
  l.bytes.fill(b);
  return l;
}

// `value` encodes to exactly `expected`, `encoded_size` predicts its length,
// and the bytes decode back to `value`.
template <class T>
void expect_wire(const T& value, const Bytes& expected) {
  EXPECT_EQ(encoded_size(value), expected.size());
  Bytes out;
  encode(value, out);
  // Comparing hex strings rather than byte vectors makes a mismatch print readable text.
  EXPECT_EQ(to_hex(out), to_hex(expected));
  auto back = decode<T>(expected);
  // ASSERT returns before *back is read when decoding failed, and prints the decoder's error text.
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_TRUE(*back == value);
}

// A session id is a length-prefixed byte string: eight bytes of count 16, then the 16 id bytes, 24
// bytes in all.
const Bytes kIdField = cat({u64le(16), from_hex("000102030405060708090a0b0c0d0e0f")});

// Each request starts with its variant index as four little-endian bytes, from 00000000 for
// NewSession to 03000000 for VerifySecret.
TEST(Codec, RequestLayouts) {
  {
    SCOPED_TRACE("new_session");
    expect_wire(Request{NewSession{}}, from_hex("00000000"));
  }
  {
    SCOPED_TRACE("submit_proof");
    Request r = SubmitProof{sample_id(), {1, 2, 3, 4, 5, 6, 7, 8}};
    Bytes bytes = cat({from_hex("01000000"), kIdField, from_hex("0102030405060708")});
    // 4 index bytes + 24 id bytes + 8 proof bytes = 36, so the proof carries no length prefix.
    EXPECT_EQ(bytes.size(), 36u);
    expect_wire(r, bytes);
  }
  {
    SCOPED_TRACE("submit_blinded_nonces, empty and not");
    expect_wire(Request{SubmitBlindedNonces{sample_id(), {}}},
                cat({from_hex("02000000"), kIdField, u64le(0)}));
    // The nonce list holds two byte strings, abcd and an empty one, each with its own length.
    expect_wire(Request{SubmitBlindedNonces{sample_id(), {{{0xab, 0xcd}, {}}}}},
                cat({from_hex("02000000"), kIdField, u64le(2), u64le(2), from_hex("abcd"), u64le(0)}));
  }
  {
    SCOPED_TRACE("verify_secret, empty and two labels");
    expect_wire(Request{VerifySecret{sample_id(), {}}},
                cat({from_hex("03000000"), kIdField, u64le(0)}));
    // Labels have a fixed size, so only the list carries a count and each label is 32 raw bytes.
    expect_wire(Request{VerifySecret{sample_id(), {label_of(0x11), label_of(0x22)}}},
                cat({from_hex("03000000"), kIdField, u64le(2), repeat(0x11, 32), repeat(0x22, 32)}));
  }
}

TEST(Codec, ErrorReplyLayouts) {
  const std::string short_read(kShortRead);
  // Err is index 1 and UndecodableRequest is index 0 inside it; 4 + 4 + 8 + 37 = 53, so kShortRead
  // is 37 bytes long.
  Bytes undecodable = cat({from_hex("01000000 00000000"), u64le(37), text_bytes(short_read)});
  EXPECT_EQ(undecodable.size(), 53u);
  expect_wire(Reply{ReplyError{UndecodableRequest{short_read}}}, undecodable);

  // Indices run Err 1, MethodError 1, SubmitProof 1, io 3, then the text with its length of 21.
  expect_wire(Reply{ReplyError{MethodError{Method::SubmitProof,
                                           CircuitError::io("invalid proof of work")}}},
              cat({from_hex("01000000 01000000 01000000 03000000"), u64le(21),
                   text_bytes("invalid proof of work")}));
  // The crypto variant is index 4, and an empty message still writes its zero length.
  expect_wire(CircuitError::crypto(""), from_hex("04000000 0000000000000000"));
  expect_wire(std::string(), u64le(0));
}

TEST(Codec, SuccessReplyLayouts) {
  Challenge challenge;
  challenge.prefix.fill(0xaa);
  challenge.difficulty = 2;
  {
    SCOPED_TRACE("challenge");
    // The 32-byte prefix is written raw, and the difficulty as a full eight-byte little-endian
    // number.
    expect_wire(challenge, cat({repeat(0xaa, 32), from_hex("0200000000000000")}));
  }
  {
    SCOPED_TRACE("new_session reply is 72 bytes");
    // 4 + 4 + 24 + 32 + 8 = 72.
    Bytes bytes = cat({from_hex("00000000 00000000"), kIdField, repeat(0xaa, 32), u64le(2)});
    EXPECT_EQ(bytes.size(), 72u);
    expect_wire(Reply{Response{SessionChallenge{sample_id(), challenge}}}, bytes);
  }
  {
    SCOPED_TRACE("verify_secret replies");
    expect_wire(Reply{Response{OutputBits{}}}, from_hex("00000000 03000000 0000000000000000"));
    // Each boolean takes one byte, 01 or 00, after the count.
    expect_wire(Reply{Response{OutputBits{true, false, true}}},
                cat({from_hex("00000000 03000000"), u64le(3), from_hex("010001")}));
  }
  {
    SCOPED_TRACE("garbled table of four 48-byte rows is 232 bytes");
    GarbledTable table{{repeat(1, 48), repeat(2, 48), repeat(3, 48), repeat(4, 48)}};
    Bytes bytes = u64le(4);
    // Each row carries its own length: 8 + 4 * (8 + 48) = 232.
    for (std::uint8_t b = 1; b <= 4; ++b) bytes = cat({bytes, u64le(48), repeat(b, 48)});
    EXPECT_EQ(bytes.size(), 232u);
    expect_wire(table, bytes);
  }
  {
    SCOPED_TRACE("session_created: labels without lengths, every number with one");
    SessionCreated created{
        {label_of(7)},
        {GarbledTable{{repeat(5, 47), repeat(6, 47), repeat(7, 47)}}},
        PublicKey{{0xc1, 0xc2}, {0x01, 0x00, 0x01}, {{Bytes{0x09}, Bytes{}}}}};
    // SessionCreated is index 1: one raw label, one table of three 47-byte rows, then the key's
    // two byte strings and its one pair of byte strings, with every byte string length-prefixed.
    Bytes bytes = cat({from_hex("00000000 01000000"), u64le(1), repeat(7, 32),
                       u64le(1), u64le(3), u64le(47), repeat(5, 47), u64le(47), repeat(6, 47),
                       u64le(47), repeat(7, 47),
                       u64le(2), from_hex("c1c2"), u64le(3), from_hex("010001"),
                       u64le(1), u64le(1), from_hex("09"), u64le(0)});
    expect_wire(Reply{Response{created}}, bytes);
  }
  {
    SCOPED_TRACE("candidate_values");
    expect_wire(Reply{Response{CandidateValues{{{Bytes{1}, Bytes{2, 3}}}}}},
                cat({from_hex("00000000 02000000"), u64le(1), u64le(1), from_hex("01"), u64le(2),
                     from_hex("0203")}));
  }
}

// name labels the trace, payload is fed to decode, and text must equal the error text exactly.
struct FailureCase {
  const char* name;
  Bytes payload;
  std::string text;
};

template <class T>
void expect_failures(const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode<T>(c.payload);
    // An ASSERT failure returns from this helper, so the cases after a wrongly accepted payload
    // are not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.text);
  }
}

// A std::string copy of kShortRead, used as the expected text wherever a payload ends too soon.
const std::string kShort(kShortRead);

// Request has four variants, so any index from 4 up is rejected. An id count beyond the remaining
// bytes, even 2^64-1, gives the short-read error, while a count that fits but is not 16 gives the
// length error once those bytes are read.
TEST(Codec, RequestDecodeFailures) {
  expect_failures<Request>({
      {"empty payload", {}, kShort},
      {"index 4", from_hex("04000000"),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"index 7", from_hex("07000000"),
       "invalid value: integer `7`, expected variant index 0 <= i < 4"},
      {"id count 16, payload ends after 20 bytes", cat({from_hex("01000000"), u64le(16), repeat(0, 8)}),
       kShort},
      {"id count 8", cat({from_hex("01000000"), u64le(8), repeat(0, 8), repeat(0, 8)}),
       "Invalid length; expecting 32 or 36 chars, found 8"},
      {"id count 15", cat({from_hex("01000000"), u64le(15), repeat(0, 15), repeat(0, 8)}),
       "Invalid length; expecting 32 or 36 chars, found 15"},
      {"id count 17", cat({from_hex("03000000"), u64le(17), repeat(0, 17), u64le(0)}),
       "Invalid length; expecting 32 or 36 chars, found 17"},
      {"id count 2^64-1", cat({from_hex("02000000"), u64le(~0ull), repeat(0, 40)}), kShort},
      {"proof cut short", cat({from_hex("01000000"), kIdField, repeat(0, 7)}), kShort},
      // A reservation for 2^40 elements would throw long before the bytes run out.
      {"label count 2^40 with three labels",
       cat({from_hex("03000000"), kIdField, u64le(1ull << 40), repeat(1, 96)}), kShort},
      {"nonce count 2^40 with three values",
       cat({from_hex("02000000"), kIdField, u64le(1ull << 40), u64le(0), u64le(0), u64le(0)}),
       kShort},
      {"nonce length beyond the payload", cat({from_hex("02000000"), kIdField, u64le(1), u64le(9)}),
       kShort},
  });
}

// The top-level Reply index error names Ok and Err, unlike the nested variants. The session-length
// cases add 40 bytes, the challenge's 32 + 8, so only the id length can fail, and the last case
// shows a MethodError's message gets the same UTF-8 check.
TEST(Codec, ReplyDecodeFailures) {
  // Wraps raw bytes as Err, UndecodableRequest and a length-prefixed text, so each UTF-8 case
  // reaches the text check.
  auto undecodable = [](Bytes text) {
    return cat({from_hex("01000000 00000000"), u64le(text.size()), text});
  };
  // In the UTF-8 cases the index is where the bad sequence starts and the count is how many of its
  // bytes were valid before the failure; a sequence cut off by the end of the text is reported as
  // incomplete instead.
  const std::string utf8 = "string is not valid utf8: ";
  expect_failures<Reply>({
      {"Reply index 2", from_hex("02000000"), "invalid value: integer `2`, expected `Ok` or `Err`"},
      {"ReplyError index 2", from_hex("01000000 02000000"),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"MethodError index 4", from_hex("01000000 01000000 04000000"),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"CircuitError index 5", from_hex("01000000 01000000 00000000 05000000"),
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"Response index 4", from_hex("00000000 04000000"),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"boolean byte 2", cat({from_hex("00000000 03000000"), u64le(2), from_hex("0102")}),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"session length 15", cat({from_hex("00000000 00000000"), u64le(15), repeat(0, 15 + 40)}),
       "Invalid length; expecting 32 or 36 chars, found 15"},
      {"session length 17", cat({from_hex("00000000 00000000"), u64le(17), repeat(0, 17 + 40)}),
       "Invalid length; expecting 32 or 36 chars, found 17"},
      {"text length beyond the payload", cat({from_hex("01000000 00000000"), u64le(100), repeat(0x61, 5)}),
       kShort},
      {"lone continuation byte", undecodable(from_hex("ff")),
       utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"cut inside a sequence", undecodable(from_hex("61 e2 82")),
       utf8 + "incomplete utf-8 byte sequence from index 1"},
      {"bad second byte", undecodable(from_hex("61 62 e2 28 a1")),
       utf8 + "invalid utf-8 sequence of 1 bytes from index 2"},
      {"bad third byte", undecodable(from_hex("e2 82 41")),
       utf8 + "invalid utf-8 sequence of 2 bytes from index 0"},
      {"bad fourth byte", undecodable(from_hex("41 f0 9f 98 41")),
       utf8 + "invalid utf-8 sequence of 3 bytes from index 1"},
      {"overlong", undecodable(from_hex("c0 80")), utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong three bytes", undecodable(from_hex("e0 80 80")),
       utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", undecodable(from_hex("ed a0 80")), utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"above U+10FFFF", undecodable(from_hex("f4 90 80 80")),
       utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"error message not UTF-8", cat({from_hex("01000000 01000000 00000000 03000000"), u64le(1), from_hex("80")}),
       utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
  });
}

TEST(Codec, AcceptsValidUtf8AndIgnoresTrailingBytes) {
  // Mixes one-, two-, three- and four-byte sequences, the last being the highest code point UTF-8
  // allows, just below the rejected case above it.
  const std::string text = "\x24\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf";
  Bytes payload = cat({from_hex("01000000 00000000"), u64le(text.size()), text_bytes(text)});
  auto r = decode<Reply>(payload);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(std::get<UndecodableRequest>(std::get<ReplyError>(*r)).text, text);

  Bytes proof = cat({from_hex("01000000"), kIdField, from_hex("0102030405060708")});
  Request expected = SubmitProof{sample_id(), {1, 2, 3, 4, 5, 6, 7, 8}};
  // Four bytes after a complete request are left unread instead of failing the decode.
  auto with_tail = decode<Request>(cat({proof, from_hex("deadbeef")}));
  ASSERT_TRUE(with_tail.has_value());
  EXPECT_TRUE(*with_tail == expected);
}

// A peer's count is no reason to reserve: each list of a request or reply
// announces 2^40 elements but holds only one or none, and the decoder may
// reserve room for 4,096 elements at most. The 36-byte reply of a
// `SessionCreated` with 2^40 garbled tables is the cheapest way to make a
// client that reserves by the count hold gigabytes.
TEST(Codec, AHugeListCountReservesAtMost4096ElementsAhead) {
  const Bytes huge = u64le(1ull << 40);
  const Bytes created = from_hex("00000000 01000000");
  const Bytes no_labels = u64le(0);
  const Bytes no_tables = u64le(0);
  // A minimal public key of two one-byte strings, so only the message list after it has the huge
  // count.
  const Bytes key = cat({u64le(1), from_hex("c1"), u64le(1), from_hex("03")});
  const struct {
    const char* name;
    Bytes payload;
    std::size_t element;  // bytes per element of the list with the huge count
    bool is_reply;
  } cases[] = {
      {"input labels", cat({created, huge, repeat(1, 32)}), sizeof(Label), true},
      {"garbled tables", cat({created, no_labels, huge}), sizeof(GarbledTable), true},
      {"rows of a table", cat({created, no_labels, u64le(1), huge, u64le(0)}), sizeof(GarbledRow),
       true},
      {"OT messages", cat({created, no_labels, no_tables, key, huge}), sizeof(BytesPair), true},
      {"candidate values", cat({from_hex("00000000 02000000"), huge}), sizeof(BytesPair), true},
      {"output bits", cat({from_hex("00000000 03000000"), huge, from_hex("01")}), 1, true},
      {"blinded nonces", cat({from_hex("02000000"), kIdField, huge, u64le(0)}), sizeof(Bytes),
       false},
      {"output labels", cat({from_hex("03000000"), kIdField, huge}), sizeof(Label), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset per case so each bound checks only that case's decode.
    g_largest_allocation = 0;
    g_watch_allocations = true;
    const bool decoded = c.is_reply ? decode<Reply>(c.payload).has_value()
                                    : decode<Request>(c.payload).has_value();
    g_watch_allocations = false;
    // Every payload holds at most one of the announced 2^40 elements, so each decode must fail.
    EXPECT_FALSE(decoded);
    // Booleans are packed, so 4,096 of them take far less than a byte each.
    EXPECT_LE(g_largest_allocation.load(), 4096 * c.element);
    // A nonzero maximum shows the hook saw the decode's allocations, so the bound above is not met
    // by measuring nothing.
    EXPECT_GT(g_largest_allocation.load(), 0u);
  }
}

// Every truncation of a complete reply fails with the short-read error and
// nothing else: each count, length and fixed field is checked.
TEST(Codec, EveryTruncationOfAReplyIsAShortRead) {
  // Covers zero counts through the empty table and the empty byte string, and a 0x80 byte in the
  // key, which still decodes because key bytes are not UTF-8 checked.
  SessionCreated created{
      {label_of(1), label_of(2)},
      {GarbledTable{{repeat(3, 48), repeat(4, 48)}}, GarbledTable{}},
      PublicKey{{0x80, 1}, {1, 0, 1}, {{Bytes{5, 6}, Bytes{7}}, {Bytes{}, Bytes{8}}}}};
  Bytes full;
  encode(Reply{Response{created}}, full);
  // Every prefix from empty up to one byte short is tried, and each must fail with the short-read
  // text and no other error.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = decode<Reply>(std::span<const std::uint8_t>(full.data(), n));
    ASSERT_FALSE(r.has_value()) << "length " << n;
    EXPECT_EQ(r.error().text, kShort) << "length " << n;
  }
  // The full payload decodes, so the failures above come from the truncation alone.
  EXPECT_TRUE(decode<Reply>(full).has_value());
}

}  // namespace
}  // namespace norvane
