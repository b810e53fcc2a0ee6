// Writes the fuzz targets' seed corpora: valid (and a few nearly valid)
// requests, replies, frame streams, netlists and service call sequences.
//
//   norvane-fuzz-seeds DIR    fills DIR/<target>/ for every target
//
// The frame and service targets read their input through libFuzzer's
// FuzzedDataProvider, which takes integers from the end of the input and
// byte strings from the front; `ProviderInput` lays seeds out that way.
#include "base/bytes.h"
#include "circuit/error.h"
#include "circuit/label.h"
#include "protocol/codec.h"
#include "rpc/framing.h"
#include "protocol/messages.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace norvane;
namespace fs = std::filesystem;

// An input for FuzzedDataProvider: bytes are read from the front, integers
// from the back, each integer's bytes most significant first.
class ProviderInput {
 public:
  // Integers go to a separate tail buffer so that `build` can put them after every byte string,
  // whatever order the calls came in.
  ProviderInput& u8(std::uint8_t v) {
    back_.push_back(v);
    return *this;
  }
  ProviderInput& u16(std::uint16_t v) {  // a value whose range needs two bytes
    back_.push_back(static_cast<std::uint8_t>(v >> 8));
    back_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  ProviderInput& bytes(const Bytes& b) {
    front_.insert(front_.end(), b.begin(), b.end());
    return *this;
  }
  // Reverses the tail so the first integer pushed becomes the last byte, which the provider reads
  // first; a `u16` pushed as high then low ends up as low then high, so read from the end it comes
  // back high byte first.
  Bytes build() const {
    Bytes out = front_;
    out.insert(out.end(), back_.rbegin(), back_.rend());
    return out;
  }

 private:
  Bytes front_;
  Bytes back_;
};

// One directory per target under the root; `add` truncates any file of the same name, so running
// the tool again overwrites the earlier seeds instead of adding to them.
class Corpus {
 public:
  Corpus(const fs::path& root, const std::string& target) : dir_(root / target) {
    fs::create_directories(dir_);
  }
  void add(const std::string& name, const Bytes& data) {
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  void add(const std::string& name, std::string_view text) {
    add(name, Bytes(text.begin(), text.end()));
  }

 private:
  fs::path dir_;
};

template <class T>
Bytes encoded(const T& value) {
  Bytes out;
  encode(value, out);
  return out;
}

// A fixed, recognisable session id, so every seed that carries one is the same on each run.
SessionId sample_id() {
  SessionId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(0x10 + i);
  id.bytes[6] = 0x4a;
  id.bytes[8] = 0x9b;
  return id;
}

Label sample_label(std::uint8_t fill) {
  Label label;
  label.bytes.fill(fill);
  return label;
}

// One request of each kind, plus empty-list variants; shared by the request and frame seeds, and
// `frame_seeds` takes entry 2, the nonce request with a 64-byte value.
std::vector<Request> sample_requests() {
  return {
      NewSession{},
      SubmitProof{sample_id(), Proof{1, 2, 3, 4, 5, 6, 7, 8}},
      SubmitBlindedNonces{sample_id(), BlindedNonces{{Bytes(64, 0x5a), Bytes{0x01, 0x00}}}},
      SubmitBlindedNonces{sample_id(), BlindedNonces{}},
      VerifySecret{sample_id(), {sample_label(0xaa)}},
      VerifySecret{sample_id(), {}},
  };
}

void request_seeds(const fs::path& root) {
  Corpus corpus(root, "request_decode");
  int n = 0;
  for (const Request& r : sample_requests()) corpus.add("valid-" + std::to_string(n++), encoded(r));
  // Besides the valid encodings, a few inputs the decoder must reject with a failure text.
  corpus.add("empty", Bytes{});
  corpus.add("index-7", Bytes{7, 0, 0, 0});
  // A default `SubmitProof` encoding resized to 20 bytes; `resize` pads with zeros if the encoding
  // is shorter.
  Bytes short_id = encoded(Request(SubmitProof{}));
  short_id.resize(20);
  corpus.add("short-session", short_id);
  Bytes id8{1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
  id8.resize(id8.size() + 16, 0x33);
  corpus.add("session-count-8", id8);
}

// Replies cover every response kind and an error for each method; the error texts include an empty
// one and one with multi-byte UTF-8, both of which the round-trip check must reproduce exactly.
void reply_seeds(const fs::path& root) {
  Corpus corpus(root, "reply_decode");
  GarbledTable table;
  for (int i = 0; i < 4; ++i) table.rows.push_back(Bytes(48, static_cast<std::uint8_t>(i)));
  // A table whose single row is one byte shorter than the 48-byte rows above.
  GarbledTable odd;
  odd.rows.push_back(Bytes(47, 0x01));
  PublicKey key{Bytes(64, 0xc3), Bytes{0x01, 0x00, 0x01},
                {BytesPair{Bytes(64, 0x11), Bytes(63, 0x22)}}};
  const std::vector<Reply> replies = {
      Response(SessionChallenge{sample_id(), Challenge{{}, 2}}),
      Response(SessionCreated{{sample_label(1), sample_label(2)}, {table, odd}, key}),
      Response(CandidateValues{{BytesPair{Bytes(65, 0x44), Bytes{}}}}),
      Response(OutputBits{true}),
      Response(OutputBits{}),
      ReplyError(UndecodableRequest{std::string(kShortRead)}),
      ReplyError(MethodError{Method::NewSession, CircuitError::io("session resource quota exceeded")}),
      ReplyError(MethodError{Method::SubmitProof, CircuitError::io("invalid proof of work")}),
      ReplyError(MethodError{Method::SubmitBlindedNonces, CircuitError::eval("unequal input value and message lengths: 2 != 3")}),
      ReplyError(MethodError{Method::VerifySecret, CircuitError::parse("")}),
      ReplyError(MethodError{Method::VerifySecret, CircuitError::crypto("OpenSSL error")}),
      ReplyError(MethodError{Method::NewSession, CircuitError::init("\xc3\xa9t\xc3\xa9")}),
  };
  int n = 0;
  for (const Reply& r : replies) corpus.add("valid-" + std::to_string(n++), encoded(r));
  corpus.add("bool-2", Bytes{0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2});
}

// Every frame is written with its own id, counting from 0; a failed `write_frame` aborts so that
// no truncated stream is saved.
void frame_seeds(const fs::path& root) {
  Corpus corpus(root, "frame_reader");
  Bytes stream;
  std::uint64_t id = 0;
  for (const Request& r : sample_requests()) {
    if (!write_frame(stream, id++, r)) std::abort();
  }
  // The stream in chunks of a few sizes, one seed per chunk size.
  for (std::size_t chunk : {1, 7, 16, 20, 64}) {
    ProviderInput in;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      // The last chunk takes whatever is left, so with chunk size 7 and a 30-byte stream the
      // lengths are 7, 7, 7, 7, 2.
      const std::size_t n = std::min(chunk, stream.size() - at);
      in.u8(static_cast<std::uint8_t>(n));
      in.bytes(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                     stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
    corpus.add("stream-chunk-" + std::to_string(chunk), in.build());
  }
  // A header announcing one byte more than the limit, then a frame that stops half way.
  Bytes oversize(8, 0);
  // Big-endian length as the frame target's `read_be` reads it, after an 8-byte zero id; the chunk
  // length of 16 hands over the id and the length in one chunk.
  for (int i = 7; i >= 0; --i) oversize.push_back(static_cast<std::uint8_t>((MAX_PAYLOAD_SIZE + 1) >> (8 * i)));
  corpus.add("oversize", ProviderInput().u8(16).bytes(oversize).build());
  Bytes half;
  if (!write_frame(half, 9, sample_requests()[2])) std::abort();
  // Cutting the frame leaves a partial frame that the reader must keep buffered rather than yield.
  half.resize(half.size() / 2);
  corpus.add("half-frame", ProviderInput().u8(static_cast<std::uint8_t>(half.size())).bytes(half).build());
}

void netlist_seeds(const fs::path& root) {
  Corpus corpus(root, "netlist_loader");
  // Small valid netlists, then variants with nested attributes and comments, tab indentation and
  // text after `endmodule`, to reach the loader's lexer paths.
  corpus.add("two_bit.v", R"(/* A small well-formed netlist: two garbler bits, two evaluator bits, one output. */
module two_bit(g_input, e_input, o);
  input [1:0] g_input;
  input [1:0] e_input;
  output o;
  wire same0;
  wire same1;
  XNOR x0 (.A(g_input[0]), .B(e_input[0]), .Z(same0));
  XNOR x1 (.A(g_input[1]), .B(e_input[1]), .Z(same1));
  OR r0 (.A(same1), .B(same0), .Z(o));
endmodule
)");
  corpus.add("every_gate.v", R"((* top = 1 (* nested *) *)
module every_gate(g_input, e_input, o);
  /* inputs /* nested */ first */
  input [2:0] g_input;
  input [2:0] e_input;
  output o;
  wire a;
  wire b;
  wire c;
  wire d;
  ANDN n0 (.A(g_input[0]), .B(e_input[0]), .Z(a));
  NANDN n1 (.A(g_input[1]), .B(e_input[1]), .Z(b));
  XOR n2 (.A(g_input[2]), .B(e_input[2]), .Z(c));
  XNOR n3 (.A(a), .B(b), .Z(d));
  OR n4 (.A(c), .B(d), .Z(o));
endmodule trailing text is not read
)");
  corpus.add("one_bit.v",
             "module m(g_input, e_input, o);\n\tinput [0:0] g_input;\n\tinput [0:0] e_input;\n"
             "\toutput o;\n\tXOR g (.A(g_input[0]), .B(e_input[0]), .Z(o));\nendmodule\n");
  // Equality of two 8-bit inputs, built as the example netlist is.
  std::string eq = "module equality8(g_input, e_input, o);\n  input [7:0] g_input;\n"
                   "  input [7:0] e_input;\n  output o;\n";
  for (int i = 0; i < 8; ++i) eq += "  wire d" + std::to_string(i) + ";\n";
  for (int i = 1; i < 7; ++i) eq += "  wire any" + std::to_string(i) + ";\n";
  eq += "  XNOR c0 (.A(g_input[0]), .B(e_input[0]), .Z(d0));\n";
  for (int i = 1; i < 8; ++i) {
    const std::string s = std::to_string(i);
    eq += "  XOR c" + s + " (.A(g_input[" + s + "]), .B(e_input[" + s + "]), .Z(d" + s + "));\n";
  }
  eq += "  OR j1 (.A(d1), .B(d2), .Z(any1));\n";
  for (int i = 2; i < 7; ++i) {
    const std::string s = std::to_string(i);
    eq += "  OR j" + s + " (.A(any" + std::to_string(i - 1) + "), .B(d" + std::to_string(i + 1) +
          "), .Z(any" + s + "));\n";
  }
  eq += "  ANDN f (.A(d0), .B(any6), .Z(o));\nendmodule\n";
  corpus.add("equality8.v", eq);
}

// Steps of the service target, by opcode.
enum Op : std::uint8_t {
  kNewSession, kSolvedProof, kRawProof, kRawNonces, kHonestNonces,
  kRawLabels, kHonestLabels, kRawPayload, kAdvance, kTimer,
};

void service_seeds(const fs::path& root) {
  Corpus corpus(root, "auth_service");
  // One honest authentication per choice of the client's two bits.
  for (std::uint8_t choice = 0; choice < 4; ++choice) {
    ProviderInput in;
    in.u8(kNewSession).u8(kSolvedProof).u8(0).u8(kHonestNonces).u8(0).u8(choice);
    in.u8(kHonestLabels).u8(0).u8(kRawLabels).u8(0).u8(0);  // a second verify_secret
    corpus.add("honest-" + std::to_string(choice), in.build());
  }
  // Refusals: a wrong proof, raw nonces then a repeated transfer, an id of a
  // stranger, expiry by the clock and by the timer, a raw payload.
  {
    ProviderInput in;
    in.u8(kNewSession).u8(kRawProof).u8(0).bytes(Bytes(8, 0x77));
    in.u8(kRawNonces).u8(0).u8(2).u8(64).bytes(Bytes(64, 0x01)).u8(3).bytes(Bytes{1, 2, 3});
    in.u8(kRawNonces).u8(0).u8(0);
    in.u8(kRawProof).u8(255).bytes(Bytes(16, 0x42)).bytes(Bytes(8, 0));
    in.u8(kRawLabels).u8(0).u8(1).bytes(Bytes(32, 0x09));
    corpus.add("refusals", in.build());
  }
  {
    ProviderInput in;
    // `u16` is used where the operand needs two bytes, here an advance of 9999 and later of 1.
    in.u8(kNewSession).u8(kAdvance).u16(9999).u8(kRawProof).u8(0).bytes(Bytes(8, 0));
    in.u8(kAdvance).u16(1).u8(kTimer).u8(kRawLabels).u8(0).u8(0);
    corpus.add("expiry", in.build());
  }
  {
    // The same 12-byte prefix as the `session-count-8` request seed, sent without its trailing
    // bytes; the third payload has length 0 and so is empty.
    const Bytes undecodable{1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
    const Bytes new_session = encoded(Request(NewSession{}));
    ProviderInput in;
    in.u8(kRawPayload).u8(static_cast<std::uint8_t>(undecodable.size())).bytes(undecodable);
    in.u8(kRawPayload).u8(static_cast<std::uint8_t>(new_session.size())).bytes(new_session);
    in.u8(kRawPayload).u8(0);
    corpus.add("raw-payloads", in.build());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exits with status 2 on a wrong argument count; directory or file errors from `std::filesystem`
  // propagate as exceptions.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const fs::path root(argv[1]);
  request_seeds(root);
  reply_seeds(root);
  frame_seeds(root);
  netlist_seeds(root);
  service_seeds(root);
  return 0;
}
