// The blocking RPC client: one TCP connection whose reads and writes run on
// an event loop of the client's own thread. Calls carry request ids 0, 1, 2,
// ... and may overlap from several threads; each blocks until the reply with
// its id arrives. When the connection ends for any reason (the peer closes
// it, a read or write fails, an over-size frame either way, a reply id that
// no call waits for) every pending call fails with "broken pipe". Releasing
// the client closes the connection and joins its thread.
#pragma once

#include "base/fault.h"
#include "protocol/messages.h"

#include <asio/ip/tcp.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace norvane {

inline constexpr std::string_view kBrokenPipe = "broken pipe";

// Why a call got no usable reply.
struct RpcCallError {
  enum class Kind {
    Transport,        // the connection ended; `text` is "broken pipe"
    UndecodableReply, // the reply arrived but did not decode; `text` is the decoder's
  };
  Kind kind;
  std::string text;

  static RpcCallError broken_pipe() { return {Kind::Transport, std::string(kBrokenPipe)}; }
  bool is_transport() const { return kind == Kind::Transport; }
  // The transport failure as an I/O error.
  IoError io_error() const { return IoError::custom(text); }
  bool operator==(const RpcCallError&) const = default;
};

using CallResult = std::expected<Reply, RpcCallError>;

class RpcClient {
 public:
  // Connects from the calling thread; a failure is the operating system's
  // I/O error. An event loop that cannot be made or started (no descriptors
  // for its reactor, no thread) is a failed connect as well.
  static Result<RpcClient> connect(const asio::ip::tcp::endpoint& endpoint);

  RpcClient(RpcClient&&) noexcept;
  RpcClient& operator=(RpcClient&&) noexcept;
  ~RpcClient();

  // Sends `request` and waits, without a time limit, for its reply.
  CallResult call(const Request& request);

 private:
  struct Impl;
  explicit RpcClient(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane
