// The numeric socket addresses that both subcommands take: no host name is
// ever resolved.
#pragma once

#include "base/fault.h"

#include <asio/ip/tcp.hpp>

#include <string_view>

namespace norvane {

// The whole of `text` as an IPv4 address in dotted-decimal form, ":" and a
// decimal port, or an IPv6 address in square brackets, ":" and a port. Any
// other text is an `AddrParseError` ("invalid IP address syntax").
Result<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

}  // namespace norvane
