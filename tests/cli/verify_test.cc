#include "cli/verify.h"

#include "cli/socket_address.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>

namespace norvane {
namespace {

using asio::ip::tcp;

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
