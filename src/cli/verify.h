// The road of `verify`, run once the common start-up has built the logger,
// loaded the circuit and checked the secret's length: `run_verify` serves
// authentication requests until accepting fails.
#pragma once

#include "base/fault.h"
#include "circuit/circuit.h"
#include "circuit/secret_bits.h"
#include "cli/command_line.h"
#include "service/logger.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace norvane {

inline constexpr int kListenBacklog = 1024;

// A listening TCP socket of `endpoint`'s family on `io`: SO_REUSEPORT, then
// SO_REUSEADDR, bind, listen with a backlog of `kListenBacklog`. A failure
// is the I/O error of the step that failed.
Result<asio::ip::tcp::acceptor> open_listener(asio::io_context& io,
                                              const asio::ip::tcp::endpoint& endpoint);

// Serves until accepting fails, which is reported as that I/O error.
Result<void> run_verify(const Command::Verify& command, Circuit circuit, SecretBits secret,
                        Logger& logger);

}  // namespace norvane
