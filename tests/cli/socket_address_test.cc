#include "cli/socket_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace norvane {
namespace {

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

}  // namespace
}  // namespace norvane
