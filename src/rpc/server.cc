#include "rpc/server.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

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

std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++open;
  }
  return open;  // the listing's own descriptor included, which errs on the safe side
}

}  // namespace norvane::rpc_detail
