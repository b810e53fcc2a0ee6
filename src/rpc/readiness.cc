#include "rpc/readiness.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace norvane::rpc_detail {

namespace {

constexpr int kBatch = 512;

}  // namespace

ReadinessSet::ReadinessSet(const asio::any_io_executor& executor) : descriptor_(executor) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    throw std::system_error(errno, std::system_category(), "epoll_create1");
  }
  // The loop only waits for the set to be readable; the descriptor stays
  // ours, and is released before the set closes it.
  descriptor_.assign(epoll_fd_);
  events_.resize(kBatch);
  arm();
}

ReadinessSet::~ReadinessSet() {
  asio::error_code ignored;
  descriptor_.cancel(ignored);
  (void)descriptor_.release();
  ::close(epoll_fd_);
}

bool ReadinessSet::watch(int fd, Watcher& watcher, bool read, bool write) {
  epoll_event ev{};
  // The peer's half-close is asked for only with reading: it stays
  // reported, so a connection that waits only to write would be woken by
  // it again and again.
  ev.events = EPOLLONESHOT | (read ? EPOLLIN | EPOLLRDHUP : 0u) | (write ? EPOLLOUT : 0u);
  ev.data.ptr = &watcher;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0) {
    return true;
  }
  return errno == ENOENT && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void ReadinessSet::forget(int fd) {
  epoll_event ev{};
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, &ev);
}

void ReadinessSet::arm() {
  if (armed_) {
    return;
  }
  armed_ = true;
  descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                         [this](const asio::error_code& ec) {
                           if (ec) {
                             return;  // cancelled: the set is going away
                           }
                           armed_ = false;
                           poll();
                         });
}

void ReadinessSet::poll() {
  epoll_event* events = events_.data();
  const int n = ::epoll_wait(epoll_fd_, events, kBatch, 0);
  if (n > 0) {
    // A report may close another watcher of the same batch: keep them all
    // alive until every report is handed out.
    std::vector<std::shared_ptr<void>> pinned;
    pinned.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      pinned.push_back(static_cast<Watcher*>(events[i].data.ptr)->pin());
    }
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events[i];
      const bool failed = (ev.events & (EPOLLERR | EPOLLHUP)) != 0;
      static_cast<Watcher*>(ev.data.ptr)
          ->on_ready(failed || (ev.events & (EPOLLIN | EPOLLRDHUP)) != 0,
                     failed || (ev.events & EPOLLOUT) != 0);
    }
  }
  arm();
}

}  // namespace norvane::rpc_detail
