/*
 * Makes one authentication attempt: it parses the verifier address and refuses a circuit that
 * cannot authenticate before connecting, then logs the verdict; a false verdict still returns
 * success.
 */
#include "cli/auth.h"

#include "cli/socket_address.h"
#include "service/client.h"
#include "service/message_fit.h"

namespace norvane {

using asio::ip::tcp;

Result<void> run_auth(const Command::Auth& command, Circuit circuit, SecretBits secret,
                      Logger& logger) {
  NORVANE_TRY(const tcp::endpoint endpoint, parse_socket_address(command.remote_addr));
  NORVANE_CHECK(check_can_authenticate(circuit));
  NORVANE_TRY(const bool verdict, authenticate(endpoint, circuit, secret));
  if (verdict) {
    logger.info("authentication successful");
  } else {
    logger.warn("authentication failed");
  }
  return {};
}

}  // namespace norvane
