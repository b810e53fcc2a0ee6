#include "rpc/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <span>

namespace norvane::rpc_detail {

ConnectionCore::ConnectionCore(int fd, std::shared_ptr<ServerState> server, std::size_t growth)
    : fd_(fd),
      server_(std::move(server)),
      growth_(growth),
      reader_(&server_->budget.pool()),
      out_(&server_->budget.pool()) {}

ConnectionCore::~ConnectionCore() {
  release_held();
  close_socket();
}

void ConnectionCore::start() {
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  last_activity_ = accepted_ = server_->now();
  server_->enroll(*this, peer_key_of(fd_));
  set_allowance(kAllowance + growth_);
  schedule_turn();
  // Alive until closed, at the latest with the server; set last, so that
  // a start that throws leaves the connection to its owner to destroy.
  self_ = shared_from_this();
}

std::shared_ptr<SweptConnection> ConnectionCore::pin_for_turn() {
  return std::shared_ptr<SweptConnection>(shared_from_this(), this);
}

std::size_t ConnectionCore::held() const {
  return reader_.raw().capacity() + out_.capacity() + service_held();
}

bool ConnectionCore::idle() const {
  return !holds_session() && !reader_.raw().in_frame() && out_.empty();
}

void ConnectionCore::update_charge(ServerClock::time_point now) {
  if (!closed()) server_->budget.set(*this, held(), now, reader_.raw().capacity());
}

// Room for `extra` more bytes; false when this connection gave way.
bool ConnectionCore::make_room(std::size_t extra, ServerClock::time_point now) {
  return extra == 0 || server_->budget.make_room(*this, extra, now);
}

// Reads are taken only once no complete frame is left, which keeps the
// buffered input within one read chunk and one frame.
bool ConnectionCore::may_read() const {
  return stage_ == Stage::Open && !want_.read && out_.size() <= kMaxUnsentOutput &&
         !reader_.raw().frame_ready();
}

// One turn: a chunk read, the complete frames answered for up to a
// quantum, what is queued sent. Another turn follows while there is more to
// do; otherwise the connection waits for its socket.
void ConnectionCore::take_turn() {
  if (closed()) {
    return;
  }
  try {
    const auto now = server_->now();
    server_->sweep_if_due(now);
    if (closed()) {
      return;  // by the sweep
    }
    if (may_read()) {
      read_chunk(now);
    }
    if (stage_ < Stage::Ending) answer_frames(now);
    if (!closed()) flush(now);
    if (closed()) {
      return;
    }
    if (stage_ >= Stage::Ending) {
      if (out_.empty()) {
        end_sent(now);
      } else {
        rewatch();
      }
      return;
    }
    const bool frames_left = reader_.raw().frame_ready() && out_.size() <= kMaxUnsentOutput;
    if (stage_ == Stage::PeerDone && !frames_left && out_.empty()) {
      close();
      return;
    }
    if (frames_left || may_read()) {
      schedule_turn();
    }
    rewatch();
  } catch (const std::bad_alloc&) {
    abort();  // out of memory: this connection goes, the server stays
  }
}

// Input is read straight into the frame reader, only after the budget has
// room for the chunk. A chunk is what the frame being read still lacks,
// between 4 KiB and 64 KiB.
void ConnectionCore::read_chunk(ServerClock::time_point now) {
  RawFrameReader& raw = reader_.raw();
  const std::size_t want = raw.read_size(kReadChunkSize);
  if (!make_room(raw.fresh_bytes_for(want), now)) {
    return;
  }
  const bool was_idle = !raw.in_frame();
  const std::span<std::uint8_t> room = raw.prepare(want);
  const ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
  if (n > 0) {
    raw.commit(static_cast<std::size_t>(n));
    last_activity_ = now;
    if (!first_heard_) first_heard_ = now;
    if (was_idle) {
      frame_since_ = now;  // a frame has started to arrive
    }
    update_charge(now);
    return;
  }
  raw.release_if_empty();
  update_charge(now);
  if (n == 0) {
    stage_ = Stage::PeerDone;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    want_.read = true;
  } else if (errno != EINTR) {
    close();
  }
}

// Answers the complete frames for up to one quantum, as long as the unsent
// output stays within its bound, so that a peer with many requests queued
// takes turns with every other connection instead of holding them up.
void ConnectionCore::answer_frames(ServerClock::time_point now) {
  const auto until = now + kTurnQuantum;
  bool answered = false;
  while (stage_ < Stage::Ending && out_.size() <= kMaxUnsentOutput) {
    auto frame = reader_.next();
    if (!frame) {
      end(now);  // over-size length
      return;
    }
    if (!*frame) {
      break;
    }
    answered = true;
    answer(std::move(**frame), now);
    if (closed() || server_->now() >= until) {
      break;
    }
  }
  if (answered && !closed()) {
    frame_since_ = now;  // whatever follows is the next frame
    update_charge(now);
  }
}

void ConnectionCore::answer(Frame<Request> frame, ServerClock::time_point now) {
  std::expected<Request, std::string> request =
      frame.message ? std::expected<Request, std::string>(std::move(*frame.message))
                    : std::unexpected(std::move(frame.message.error().text));
  update_charge(now);  // the frame's bytes are consumed
  if (!make_room(growth_, now)) {
    return;
  }
  try {
    Reply reply = serve(std::move(request));
    if (const std::uint64_t proofs = service_proofs(); proofs != proofs_seen_) {
      proofs_seen_ = proofs;
      last_proof_ = now;
    }
    update_charge(now);
    const std::uint64_t size = encoded_size(reply);
    if (size <= MAX_PAYLOAD_SIZE &&
        !make_room(out_.fresh_bytes_for(kFrameHeaderSize + static_cast<std::size_t>(size)), now)) {
      return;
    }
    if (!write_frame(out_, frame.request_id, reply)) {
      end(now);  // over-size reply: the connection ends without it
      return;
    }
    queued_ += kFrameHeaderSize + static_cast<std::size_t>(size);
    if (!unbatched_since_) {
      unbatched_since_ = now;
    }
    update_charge(now);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    close();
  }
}

// Ends the connection once the replies already queued have been sent:
// nothing more is read or answered, and what was received is dropped. The
// stall limit bounds the wait.
void ConnectionCore::end(ServerClock::time_point now) {
  stage_ = Stage::Ending;
  ending_since_ = now;
  want_.read = false;
  reader_.raw().clear();
  update_charge(now);
}

// The last reply is with the kernel: the peer is told that nothing
// follows, and the socket closes once the kernel has delivered it all, or
// at the next sweep after that. Closing earlier, with bytes unread, would
// make the kernel reset the connection and drop what it still holds.
void ConnectionCore::end_sent(ServerClock::time_point now) {
  if (stage_ != Stage::Draining) {
    stage_ = Stage::Draining;
    draining_since_ = now;
    ::shutdown(fd_, SHUT_WR);
  }
  if (delivered()) close();
}

// Whether the kernel holds no byte of ours that the peer has not
// acknowledged.
bool ConnectionCore::delivered() const {
  int pending = 0;
  return ::ioctl(fd_, TIOCOUTQ, &pending) != 0 || pending == 0;
}

// The replies queued since the last batch was formed become the batch that
// must leave within the stall limit, timed from the oldest of them.
void ConnectionCore::form_batch(ServerClock::time_point now) {
  batch_end_ = queued_;
  batch_since_ = unbatched_since_.value_or(now);
  unbatched_since_.reset();
}

// Sends what is queued, as far as the socket takes it.
void ConnectionCore::flush(ServerClock::time_point now) {
  bool sent_any = false;
  while (!want_.write && !out_.empty()) {
    if (sent_ >= batch_end_) {
      form_batch(now);
    }
    const std::span<const std::uint8_t> unsent = out_.unsent();
    const ssize_t n = ::send(fd_, unsent.data(), unsent.size(), MSG_NOSIGNAL);
    if (n > 0) {
      out_.consume(static_cast<std::size_t>(n));
      sent_ += static_cast<std::size_t>(n);
      last_activity_ = now;
      sent_any = true;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      want_.write = true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      close();
      return;
    }
  }
  if (sent_any) {
    update_charge(now);
  }
}

// Asks the readiness set for what the connection waits for, unless that is
// asked already; a report it did not ask for is harmless.
void ConnectionCore::rewatch() {
  if (closed() || want_ == Interest{} || want_ == armed_) {
    return;
  }
  armed_ = want_;
  watched_ = true;
  if (!server_->readiness.watch(fd_, *this, want_.read, want_.write)) {
    close();
  }
}

void ConnectionCore::on_ready(bool readable, bool writable) {
  armed_ = Interest{};
  if (closed()) {
    return;
  }
  if (readable) want_.read = false;
  if (writable) want_.write = false;
  schedule_turn();
}

// The time limits, the service's periodic hook and the idle rule.
void ConnectionCore::sweep(ServerClock::time_point now) {
  if (closed()) {
    return;
  }
  const auto keep = shared_from_this();  // closing drops its own reference
  const RpcServerOptions& options = server_->options;
  const bool frame_stalled = reader_.raw().in_frame() && !reader_.raw().frame_ready() &&
                             now - frame_since_ >= options.stall_limit;
  const bool reply_stalled =
      !out_.empty() && sent_ < batch_end_ && now - batch_since_ >= options.stall_limit;
  if (frame_stalled || reply_stalled) {
    abort();
    return;
  }
  if (stage_ == Stage::Draining) {
    // Closes once all is delivered, or gives up after the limit.
    if (delivered()) {
      close();
    } else if (now - draining_since_ >= options.stall_limit) {
      abort();
    }
    return;
  }
  const bool had_session = holds_session();
  service_timer();
  update_charge(now);
  if (had_session && !holds_session()) {
    // A session that expires counts as activity: a late call still hears
    // that its session is gone, before the idle close.
    session_ended_ = now;
  }
  if (idle() && now - std::max(last_activity_, session_ended_) >= options.idle_limit) {
    close();
  }
}

ConnectionView ConnectionCore::view() const {
  ConnectionView v;
  v.accepted = accepted_;
  v.last_activity = last_activity_;
  v.first_heard = first_heard_;
  v.last_proof = last_proof_;
  v.idle = idle();
  const RawFrameReader& raw = reader_.raw();
  if (raw.in_frame() && !raw.frame_ready()) {
    v.frame_begun = frame_since_;
    v.header_whole = raw.header_read();
  }
  if (stage_ >= Stage::Ending) {
    v.ending_since = ending_since_;
  }
  return v;
}

bool ConnectionCore::heard_unread(ServerClock::time_point now) {
  if (stage_ >= Stage::Ending) {
    return false;  // it reads nothing more
  }
  int unread = 0;
  if (::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0) {
    last_activity_ = now;
    return true;
  }
  return false;
}

void ConnectionCore::close() {
  if (closed()) {
    return;
  }
  stage_ = Stage::Closed;
  ::shutdown(fd_, SHUT_RDWR);
  finish();
}

// Ends a connection that the budget, a time limit or a newcomer gave up on
// with a reset: the peer learns of it at once, and the kernel drops the
// unsent replies instead of keeping them for a peer that does not read.
void ConnectionCore::abort() {
  if (closed()) {
    return;
  }
  stage_ = Stage::Closed;
  const linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  finish();
}

// Drops everything held, the service copy with its sessions included.
void ConnectionCore::finish() {
  close_socket();
  drop_service();
  release_held();
  self_.reset();  // the handler that closed it still holds a reference
}

void ConnectionCore::close_socket() {
  if (fd_ >= 0) {
    if (watched_) server_->readiness.forget(fd_);
    ::close(fd_);
    fd_ = -1;
  }
}

void ConnectionCore::release_held() {
  reader_.raw().clear();
  out_.clear();
  server_->budget.set(*this, 0, server_->now());
  server_->withdraw(*this);
}

}  // namespace norvane::rpc_detail
