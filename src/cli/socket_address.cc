#include "cli/socket_address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace norvane {

namespace {

using asio::ip::tcp;

// A decimal port: one or more ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

// inet_pton accepts exactly the dotted-decimal form for AF_INET (four
// decimal parts, no leading zeros) and the standard text forms of RFC 4291
// for AF_INET6 (no zone index).
template <std::size_t N>
bool parse_host(int family, std::string_view text, std::array<unsigned char, N>& out) {
  const std::string host(text);
  if (host.find('\0') != std::string::npos) {
    return false;
  }
  return ::inet_pton(family, host.c_str(), out.data()) == 1;
}

}  // namespace

Result<tcp::endpoint> parse_socket_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return fail(AddrParseError{});
  }
  const std::optional<std::uint16_t> port = parse_port(text.substr(colon + 1));
  if (!port) {
    return fail(AddrParseError{});
  }
  const std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    asio::ip::address_v6::bytes_type bytes{};
    if (!parse_host(AF_INET6, host.substr(1, host.size() - 2), bytes)) {
      return fail(AddrParseError{});
    }
    return tcp::endpoint(asio::ip::address_v6(bytes), *port);
  }
  asio::ip::address_v4::bytes_type bytes{};
  if (!parse_host(AF_INET, host, bytes)) {
    return fail(AddrParseError{});
  }
  return tcp::endpoint(asio::ip::address_v4(bytes), *port);
}

}  // namespace norvane
