#include "rpc/server.h"

#include <cerrno>

namespace norvane::rpc_detail {

AcceptOutcome classify_accept_error(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
      return AcceptOutcome::Evict;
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

}  // namespace norvane::rpc_detail
