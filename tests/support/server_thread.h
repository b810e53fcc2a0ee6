// A test server: made on the calling thread, with everything it needs (its
// readiness set included), then run on a thread of its own until the test
// ends. Its state is read on that thread. It listens on `at`, by default a
// free port of 127.0.0.1.
#pragma once

#include "base/fault.h"
#include "rpc/server.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace norvane::test {

template <class Service>
class ServerThread {
 public:
  explicit ServerThread(Service prototype, RpcServerOptions options = {},
                        const asio::ip::tcp::endpoint& at = {asio::ip::make_address("127.0.0.1"), 0})
      : acceptor_(io_, at) {
    endpoint_ = acceptor_.local_endpoint();
    listen_fd_ = acceptor_.native_handle();
    server_ = RpcServer<Service>::start(
        std::move(acceptor_), std::move(prototype),
        [this](IoError error) {
          failure_ = std::move(error);
          io_.stop();
        },
        options);
    thread_ = std::thread([this] {
      io_.run();
      result_.set_value(failure_ ? Result<void>(fail(std::move(*failure_))) : Result<void>{});
    });
  }
  ~ServerThread() {
    io_.stop();
    thread_.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  const asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
  std::uint16_t port() const { return endpoint_.port(); }
  int listen_fd() const { return listen_fd_; }
  // The I/O error that ended accepting, or success once the test stopped it.
  std::future<Result<void>> result() { return result_.get_future(); }

  // Runs `f` on the server's thread and returns its result.
  template <class F>
  auto on_loop(F f) {
    std::promise<decltype(f())> result;
    asio::post(io_, [&] { result.set_value(f()); });
    return result.get_future().get();
  }
  std::size_t connections() {
    return on_loop([this] { return server_->connections(); });
  }
  // What the connections hold.
  std::size_t held() {
    return on_loop([this] { return server_->budget().held(); });
  }
  // That and the buffers kept for reuse: what the budget bounds.
  std::size_t total() {
    return on_loop([this] { return server_->budget().total(); });
  }
  // Waits until `held()` satisfies `done`; false on timeout.
  template <class F>
  bool wait_held(F done) {
    for (int i = 0; i < 200; ++i) {
      if (done(held())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint endpoint_;
  int listen_fd_ = -1;
  std::shared_ptr<RpcServer<Service>> server_;
  std::optional<IoError> failure_;
  std::promise<Result<void>> result_;
  std::thread thread_;
};

}  // namespace norvane::test
