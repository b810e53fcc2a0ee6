#include "protocol/rpc_server.h"

#include <cerrno>

namespace norvane::rpc_detail {

AcceptOutcome classify_accept_error(const asio::error_code& ec) {
  if (ec.category() != asio::system_category()) {
    return AcceptOutcome::Fail;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptOutcome::Pause;
    // Linux passes pending network errors of the new connection to accept;
    // they concern that connection, not the listener.
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return AcceptOutcome::Retry;
    default:
      return AcceptOutcome::Fail;
  }
}

IoError io_error_from(const asio::error_code& ec) {
  if (ec.category() == asio::system_category() && ec.value() != 0) {
    return IoError::from_errno(ec.value());
  }
  return IoError::custom(ec.message());
}

}  // namespace norvane::rpc_detail
