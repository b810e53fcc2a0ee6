/*
 * Turns a `std::error_code` into an `IoError`, by errno value when it has one.
 */
#include "rpc/socket_error.h"

#include <asio/error.hpp>

namespace norvane {

IoError io_error_from(const std::error_code& ec) {
  const bool errno_value = ec.category() == asio::system_category() ||
                           ec.category() == std::system_category() ||
                           ec.category() == std::generic_category();
  // A value of 0 means no error, so its message is kept instead.
  if (errno_value && ec.value() != 0) {
    return IoError::from_errno(ec.value());
  }
  return IoError::custom(ec.message());
}

}  // namespace norvane
