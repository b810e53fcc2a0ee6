#include "cli/roads.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string>

namespace norvane {
namespace {

using asio::ip::tcp;

TEST(SocketAddress, AcceptsNumericAddressesOnly) {
  const struct {
    std::string text;
    std::optional<std::string> address;  // nullopt: refused
    unsigned short port = 0;
  } cases[] = {
      {"127.0.0.1:5331", "127.0.0.1", 5331},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"255.255.255.255:65535", "255.255.255.255", 65535},
      {"10.0.0.1:00080", "10.0.0.1", 80},
      {"[::1]:5331", "::1", 5331},
      {"[::]:1", "::", 1},
      {"[2001:db8::a:b]:443", "2001:db8::a:b", 443},
      {"[::ffff:127.0.0.1]:7", "::ffff:127.0.0.1", 7},
      {"[1:2:3:4:5:6:7:8]:9", "1:2:3:4:5:6:7:8", 9},
      // Host names, missing parts and other forms.
      {"localhost:5331", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":5331", std::nullopt},
      {"", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1:5331", std::nullopt},
      {"[127.0.0.1]:5331", std::nullopt},
      {"[::1:5331", std::nullopt},
      {"[fe80::1%lo]:5331", std::nullopt},
      {"[[::1]]:5331", std::nullopt},
      {"127.1:5331", std::nullopt},
      {"127.0.0.01:5331", std::nullopt},
      {"256.0.0.1:5331", std::nullopt},
      {"0x7f.0.0.1:5331", std::nullopt},
      {"1.2.3.4:5:6", std::nullopt},
      // Ports out of range or not plain decimal.
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:99999999999999999999999", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:+1", std::nullopt},
      {"127.0.0.1:0x10", std::nullopt},
      // Surrounding or embedded whitespace and NUL.
      {" 127.0.0.1:5331", std::nullopt},
      {"127.0.0.1:5331 ", std::nullopt},
      {"127.0.0.1 :5331", std::nullopt},
      {std::string("127.0.0.1\0:5331", 15), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_socket_address(c.text);
    if (!c.address) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().display(), "invalid IP address syntax");
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    EXPECT_EQ(parsed->address().to_string(), *c.address);
    EXPECT_EQ(parsed->port(), c.port);
    EXPECT_EQ(parsed->address().is_v6(), c.text.front() == '[');
  }
}

int int_option(tcp::acceptor& acceptor, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(acceptor.native_handle(), level, name, &value, &size), 0);
  return value;
}

TEST(Listener, SharesItsPortWithOtherReusingListenersOnly) {
  asio::io_context io;
  auto first = open_listener(io, *parse_socket_address("127.0.0.1:0"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_NE(int_option(*first, SOL_SOCKET, SO_REUSEPORT), 0);
  EXPECT_NE(int_option(*first, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_NE(int_option(*first, SOL_SOCKET, SO_ACCEPTCONN), 0);
  const tcp::endpoint bound = first->local_endpoint();

  auto second = open_listener(io, bound);
  ASSERT_TRUE(second.has_value()) << second.error().display();

  // A port held by a socket without SO_REUSEPORT cannot be shared.
  tcp::acceptor plain(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false);
  auto refused = open_listener(io, plain.local_endpoint());
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().io_error(), nullptr);
  EXPECT_EQ(refused.error().io_error()->os_error, EADDRINUSE);
}

TEST(Listener, TakesTheFamilyOfItsAddress) {
  asio::io_context io;
  auto v6 = open_listener(io, *parse_socket_address("[::1]:0"));
  if (!v6) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().display();
  EXPECT_EQ(int_option(*v6, SOL_SOCKET, SO_DOMAIN), AF_INET6);
  auto v4 = open_listener(io, *parse_socket_address("127.0.0.1:0"));
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(int_option(*v4, SOL_SOCKET, SO_DOMAIN), AF_INET);
}

}  // namespace
}  // namespace norvane
