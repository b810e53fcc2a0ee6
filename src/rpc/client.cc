#include "rpc/client.h"

#include "rpc/framing.h"
#include "rpc/socket_error.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <array>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace norvane {

namespace {

constexpr std::size_t kClientReadChunk = 64 * 1024;

}  // namespace

struct RpcClient::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ip::tcp::socket socket{io};
  std::thread thread;

  // Touched by the client's thread only.
  FrameReader<Reply> reader;
  std::array<std::uint8_t, kClientReadChunk> read_buffer{};
  Bytes sending;
  Bytes pending;
  bool writing = false;

  // Shared between the calling threads and the client's thread.
  std::mutex mutex;
  bool closed = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::promise<CallResult>> calls;

  void run() {
    try {
      io.run();
    } catch (...) {
      // Only an allocation failure can get here; the connection is over.
    }
    end_connection();
  }

  // Closes the socket and fails every pending call; later calls fail at once.
  void end_connection() {
    asio::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    std::unordered_map<std::uint64_t, std::promise<CallResult>> orphans;
    {
      std::lock_guard lock(mutex);
      closed = true;
      orphans.swap(calls);
    }
    for (auto& [id, promise] : orphans) {
      promise.set_value(std::unexpected(RpcCallError::broken_pipe()));
    }
  }

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  void read() {
    socket.async_read_some(asio::buffer(read_buffer),
                           [this](const asio::error_code& ec, std::size_t n) { on_read(ec, n); });
  }

  void on_read(const asio::error_code& ec, std::size_t n) {
    if (n > 0) {
      reader.feed(std::span<const std::uint8_t>(read_buffer.data(), n));
      for (;;) {
        auto frame = reader.next();
        if (!frame) {
          end_connection();  // over-size length
          return;
        }
        if (!*frame) {
          break;
        }
        if (!complete((*frame)->request_id, std::move((*frame)->message))) {
          end_connection();  // request / response mismatch
          return;
        }
      }
    }
    if (ec) {
      end_connection();
      return;
    }
    read();
  }

  // Hands a reply to the call that waits for `id`; false when none does.
  bool complete(std::uint64_t id, Decoded<Reply> message) {
    std::promise<CallResult> promise;
    {
      std::lock_guard lock(mutex);
      auto it = calls.find(id);
      if (it == calls.end()) {
        return false;
      }
      promise = std::move(it->second);
      calls.erase(it);
    }
    if (message) {
      promise.set_value(std::move(*message));
    } else {
      promise.set_value(std::unexpected(
          RpcCallError{RpcCallError::Kind::UndecodableReply, std::move(message.error().text)}));
    }
    return true;
  }

  void enqueue(Bytes frame) {
    if (is_closed()) {
      return;
    }
    if (pending.empty()) {
      pending = std::move(frame);
    } else {
      reserve_more(pending, frame.size());
      pending.insert(pending.end(), frame.begin(), frame.end());
    }
    write();
  }

  void write() {
    if (writing || pending.empty()) {
      return;
    }
    std::swap(sending, pending);
    pending.clear();
    writing = true;
    asio::async_write(socket, asio::buffer(sending), [this](const asio::error_code& ec, std::size_t) {
      writing = false;
      sending.clear();
      if (ec) {
        end_connection();
        return;
      }
      write();
    });
  }
};

RpcClient::RpcClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RpcClient::RpcClient(RpcClient&&) noexcept = default;

RpcClient& RpcClient::operator=(RpcClient&& other) noexcept {
  if (this != &other) {
    RpcClient dying(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

RpcClient::~RpcClient() {
  if (!impl_) {
    return;
  }
  Impl* impl = impl_.get();
  try {
    asio::post(impl->io, [impl] { impl->end_connection(); });
  } catch (...) {
    // Without memory for the handler, stopping the loop ends the connection
    // too: the thread closes it once the loop returns.
    impl->io.stop();
  }
  impl->work.reset();
  impl->thread.join();
}

Result<RpcClient> RpcClient::connect(const asio::ip::tcp::endpoint& endpoint) {
  std::unique_ptr<Impl> impl;
  // Making the Impl makes the event loop and, with its socket, the loop's
  // reactor (the epoll, interrupter and timer descriptors); that and starting
  // the thread throw when descriptors, memory or threads run out, which
  // fails the connect like any other shortage.
  try {
    impl = std::make_unique<Impl>();
    asio::error_code ec;
    impl->socket.connect(endpoint, ec);
    if (ec) {
      return fail(io_error_from(ec));
    }
    asio::error_code ignored;
    impl->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    impl->read();
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(io_error_from(e.code()));
  } catch (const std::exception& e) {
    return fail(IoError::custom(e.what()));
  }
  return RpcClient(std::move(impl));
}

CallResult RpcClient::call(const Request& request) {
  Impl& impl = *impl_;
  std::uint64_t id = 0;
  std::future<CallResult> reply;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.closed) {
      return std::unexpected(RpcCallError::broken_pipe());
    }
    id = impl.next_id++;
    std::promise<CallResult> promise;
    reply = promise.get_future();
    impl.calls.emplace(id, std::move(promise));
  }
  try {
    Bytes frame;
    if (!write_frame(frame, id, request)) {
      // An over-size request ends the connection; this call fails with the rest.
      asio::post(impl.io, [&impl] { impl.end_connection(); });
    } else {
      asio::post(impl.io, [&impl, frame = std::move(frame)]() mutable {
        impl.enqueue(std::move(frame));
      });
    }
  } catch (const std::exception&) {
    // Out of memory for the frame or its handler: the request never leaves,
    // so this call fails on its own.
    std::lock_guard lock(impl.mutex);
    impl.calls.erase(id);
    return std::unexpected(RpcCallError::broken_pipe());
  }
  return reply.get();
}

}  // namespace norvane
