// Readiness of the server's connection sockets, kept apart from the event
// loop's own registrations. Every socket the event loop knows is reported
// each time bytes arrive on it, whether or not anything waits for it, so
// with thousands of busy connections its timer, its listener and a quiet
// connection's request wait behind all of them. Connection sockets are
// therefore registered here instead, in one epoll set of their own with
// one-shot interest: a socket is reported once, and only after its
// connection asked to wait for it. The event loop watches the set's own
// descriptor and hands its reports out in batches.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <memory>
#include <vector>

struct epoll_event;

namespace norvane::rpc_detail {

class ReadinessSet {
 public:
  // What a watched socket reports to.
  class Watcher {
   public:
    // Keeps the watcher alive until the reports of one batch are handed out.
    virtual std::shared_ptr<void> pin() = 0;
    // The socket is readable, writable or has failed (both flags set then).
    virtual void on_ready(bool readable, bool writable) = 0;

   protected:
    Watcher() = default;
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    virtual ~Watcher() = default;
  };

  // Throws std::system_error when the set cannot be made.
  explicit ReadinessSet(const asio::any_io_executor& executor);
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;
  ~ReadinessSet();

  // Reports `fd` to `watcher` once when it becomes readable (`read`) or
  // writable (`write`), or at once if it already is. False when the kernel
  // refuses to watch it.
  bool watch(int fd, Watcher& watcher, bool read, bool write);
  // Ends the watch of `fd`; called before the socket is closed, since a
  // copy of the descriptor in another process (between a fork and an exec)
  // would keep it watched.
  void forget(int fd);

 private:
  // Hands out up to one batch of reports that are due now, without waiting,
  // and waits for the set again; only the loop's wait calls it.
  void poll();
  void arm();

  int epoll_fd_ = -1;
  asio::posix::stream_descriptor descriptor_;
  bool armed_ = false;
  std::vector<epoll_event> events_;  // room for one batch of reports
};

}  // namespace norvane::rpc_detail
