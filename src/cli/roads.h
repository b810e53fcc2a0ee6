// The roads of the two subcommands, run once the common start-up has built
// the logger, loaded the circuit and checked the secret's length.
//
// `run_verify` serves authentication requests until accepting fails;
// `run_auth` makes one authentication attempt and logs its verdict. Both take
// numeric socket addresses only: no host name is ever resolved.
#pragma once

#include "circuit/circuit.h"
#include "base/fault.h"
#include "circuit/secret_bits.h"
#include "cli/command_line.h"
#include "service/logger.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <string_view>

namespace norvane {

inline constexpr int kListenBacklog = 1024;

// The whole of `text` as an IPv4 address in dotted-decimal form, ":" and a
// decimal port, or an IPv6 address in square brackets, ":" and a port. Any
// other text is an `AddrParseError` ("invalid IP address syntax").
Result<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// A listening TCP socket of `endpoint`'s family on `io`: SO_REUSEPORT, then
// SO_REUSEADDR, bind, listen with a backlog of `kListenBacklog`. A failure
// is the I/O error of the step that failed.
Result<asio::ip::tcp::acceptor> open_listener(asio::io_context& io,
                                              const asio::ip::tcp::endpoint& endpoint);

// Serves until accepting fails, which is reported as that I/O error.
Result<void> run_verify(const Command::Verify& command, Circuit circuit, SecretBits secret,
                        Logger& logger);

// Logs "authentication successful" (INFO) or "authentication failed" (WARN).
Result<void> run_auth(const Command::Auth& command, Circuit circuit, SecretBits secret,
                      Logger& logger);

}  // namespace norvane
