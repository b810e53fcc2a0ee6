#include "hostile/attacks.h"

#include "protocol/codec.h"
#include "rpc/framing.h"
#include "service/auth_service.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace norvane::hostile {
namespace {

// Generous: the verifier may be a sanitizer build busy with other peers.
constexpr auto kCallLimit = 30s;
constexpr std::string_view kShortRead = "io error: failed to fill whole buffer";

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

SessionId random_session(std::mt19937_64& rng) {
  SessionId id;
  for (auto& b : id.bytes) b = static_cast<std::uint8_t>(rng());
  return id;
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_fill(Bytes& out, std::size_t n, std::uint8_t byte) { out.insert(out.end(), n, byte); }

// A new session on `conn` with its proof solved.
struct LiveSession {
  SessionId id;
  Proof proof{};
};

std::optional<LiveSession> open_session(Context& ctx, Conn& conn, std::uint64_t& next_id) {
  std::string why;
  auto reply = call(conn, next_id++, NewSession{}, after(kCallLimit), why);
  if (!reply) {
    ctx.problem("new_session: " + why);
    return std::nullopt;
  }
  const auto* challenge = response_as<SessionChallenge>(*reply);
  if (challenge == nullptr) {
    ctx.problem("new_session answered " + describe(*reply));
    return std::nullopt;
  }
  auto proof = solve(challenge->challenge);
  if (!proof) {
    ctx.problem("challenge could not be solved");
    return std::nullopt;
  }
  return LiveSession{challenge->session, *proof};
}

std::optional<Conn> connect_or_note(Context& ctx, const char* what) {
  auto conn = Conn::open(ctx.verifier.port(), after(kCallLimit));
  if (!conn) ctx.problem(std::string(what) + ": connect failed");
  return conn;
}

// A fresh connection still gets a session: the verifier is serving.
void expect_serving(Context& ctx, const std::string& during) {
  auto conn = Conn::open(ctx.verifier.port(), after(kCallLimit));
  std::string why;
  std::optional<Reply> reply;
  if (conn) reply = call(*conn, 0, NewSession{}, after(kCallLimit), why);
  if (!reply || response_as<SessionChallenge>(*reply) == nullptr) {
    ctx.problem("verifier not serving " + during + ": " +
                (reply ? describe(*reply) : conn ? why : std::string("connect failed")));
  }
}

// Lowers the verifier's descriptor limit to `limit`; returns the limit to
// restore afterwards.
std::uint64_t lower_descriptor_limit(Context& ctx, std::uint64_t limit) {
  const std::uint64_t own = ctx.verifier.descriptor_limit();
  if (!ctx.verifier.set_descriptor_limit(limit)) {
    ctx.problem("the verifier's descriptor limit could not be lowered to " + std::to_string(limit));
  }
  return own;
}

// The verifier's resident memory at its highest over the samples taken.
class RssPeak {
 public:
  explicit RssPeak(Verifier& verifier) : verifier_(verifier) {}
  // Samples at most every 100 ms.
  void sample() {
    const auto now = Clock::now();
    if (now < next_) return;
    next_ = now + 100ms;
    const std::uint64_t mb = verifier_.memory().rss_kb / 1024;
    if (mb >= risen_to_ + 4) {
      risen_to_ = mb;
      last_rise_ = now;
    }
    mb_ = std::max(mb_, mb);
  }
  // When the peak last grew by a few MB.
  Clock::time_point last_rise() const { return last_rise_; }
  // The peak so far; over the bound, a problem of the attack.
  std::string judge(Context& ctx) {
    next_ = {};
    sample();
    if (mb_ > ctx.settings.rss_limit_mb) {
      ctx.problem("verifier RSS reached " + std::to_string(mb_) + " MB (bound " +
                  std::to_string(ctx.settings.rss_limit_mb) + " MB)");
    }
    return "verifier RSS peaked at " + std::to_string(mb_) + " MB";
  }

 private:
  Verifier& verifier_;
  std::uint64_t mb_ = 0;
  std::uint64_t risen_to_ = 0;
  Clock::time_point next_{};
  Clock::time_point last_rise_ = Clock::now();
};

// ---- Random bytes -----------------------------------------------------------

std::string random_bytes_attack(Context& ctx) {
  // Raw noise: the header is noise too, so the verifier ends the connection
  // (an over-size length) or answers whatever frames the noise happens to
  // hold until the half-close.
  int closed = 0;
  constexpr int kStreams = 8;
  for (int i = 0; i < kStreams; ++i) {
    auto conn = connect_or_note(ctx, "random stream");
    if (!conn) continue;
    conn->send_all(random_bytes(ctx.rng, 256 * 1024), after(kCallLimit));
    conn->shutdown_send();
    if (conn->wait_closed(after(kCallLimit))) {
      ++closed;
    } else {
      ctx.problem("a connection of random bytes was not closed by the verifier");
    }
  }

  // Well-framed noise: every frame gets exactly one decodable reply, in order.
  auto conn = connect_or_note(ctx, "random payloads");
  if (!conn) return "";
  constexpr int kFrames = 300;
  Bytes stream;
  for (int i = 0; i < kFrames; ++i) {
    Bytes payload;
    const std::uint32_t index = (i % 3 == 0) ? static_cast<std::uint32_t>(ctx.rng())
                                             : 1 + static_cast<std::uint32_t>(ctx.rng() % 4);
    put_u32(payload, index);
    Bytes noise = random_bytes(ctx.rng, ctx.rng() % 600);
    if (i % 5 == 0 && noise.size() >= 8) {
      noise[0] = 16;  // a well-formed session id count, then noise
      std::fill(noise.begin() + 1, noise.begin() + 8, 0);
    }
// g++ 12 at -O3 warns that growing the payload copies its old contents into
// a region of size 0; the copy it means is of an empty buffer.
#if defined(__GNUC__) && !defined(__clang__)  // the warning is g++'s own
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
    payload.insert(payload.end(), noise.begin(), noise.end());
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    Bytes frame = frame_bytes(static_cast<std::uint64_t>(i), payload);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  if (!conn->send_all(stream, after(kCallLimit))) ctx.problem("random payloads not sent");
  int answered = 0;
  int undecodable = 0;
  for (int i = 0; i < kFrames; ++i) {
    auto frame = conn->recv_frame(after(kCallLimit));
    if (!frame) {
      ctx.problem("random payload " + std::to_string(i) + " got no reply");
      break;
    }
    if (frame->request_id != static_cast<std::uint64_t>(i)) {
      ctx.problem("reply id " + std::to_string(frame->request_id) + " for frame " +
                  std::to_string(i));
      break;
    }
    auto reply = decode<Reply>(frame->payload);
    if (!reply) {
      ctx.problem("reply to random payload does not decode: " + reply.error().text);
      break;
    }
    ++answered;
    if (std::holds_alternative<ReplyError>(*reply) &&
        std::holds_alternative<UndecodableRequest>(std::get<ReplyError>(*reply))) {
      ++undecodable;
    }
  }
  return std::to_string(closed) + "/" + std::to_string(kStreams) +
         " noise streams closed by the verifier; " + std::to_string(answered) + "/" +
         std::to_string(kFrames) + " noise frames answered (" + std::to_string(undecodable) +
         " undecodable)";
}

// ---- Over-size frames -------------------------------------------------------

std::string oversize_attack(Context& ctx) {
  int closed = 0;
  const std::uint64_t lengths[] = {MAX_PAYLOAD_SIZE + 1, ~0ull, 1ull << 40};
  for (int round = 0; round < 12; ++round) {
    const std::uint64_t length = lengths[round % 3];
    auto conn = connect_or_note(ctx, "over-size frame");
    if (!conn) continue;
    conn->send_all(frame_header(static_cast<std::uint64_t>(round), length), after(kCallLimit));
    std::size_t discarded = 0;
    if (!conn->wait_closed(after(kCallLimit), &discarded)) {
      ctx.problem("a header announcing " + std::to_string(length) +
                  " bytes did not end the connection");
    } else if (discarded != 0) {
      ctx.problem("the verifier sent " + std::to_string(discarded) +
                  " bytes before closing an over-size frame");
    } else {
      ++closed;
    }
  }

  // The largest payload accepted: 2,097,152 bytes that do not decode.
  auto conn = connect_or_note(ctx, "largest frame");
  if (!conn) return "";
  Bytes payload(MAX_PAYLOAD_SIZE, 0xff);
  std::string why;
  bool largest_ok = false;
  if (!conn->send_all(frame_header(99, payload.size()), after(kCallLimit)) ||
      !conn->send_all(payload, after(kCallLimit))) {
    ctx.problem("the largest allowed frame could not be sent");
  } else if (auto frame = conn->recv_frame(after(kCallLimit)); !frame) {
    ctx.problem("the largest allowed frame got no reply");
  } else if (auto reply = decode<Reply>(frame->payload);
             !reply || frame->request_id != 99 ||
             !is_undecodable(*reply, "invalid value: integer `4294967295`, expected variant "
                                     "index 0 <= i < 4")) {
    ctx.problem("the largest allowed frame got " + (reply ? describe(*reply) : "garbage"));
  } else {
    largest_ok = true;
  }
  return std::to_string(closed) + "/12 over-size headers closed at once with no reply; " +
         (largest_ok ? "a 2,097,152-byte payload is still answered" : "largest frame failed");
}

// ---- Frames that stop half way ----------------------------------------------

std::string half_frame_attack(Context& ctx) {
  // Half of them idle with their half frame for the rest of the run; the
  // others close half way.
  const int n = ctx.settings.half_frames;
  Bytes half(512 * 1024, 0x5a);
  int idling = 0;
  for (int i = 0; i < n; ++i) {
    auto conn = connect_or_note(ctx, "half frame");
    if (!conn) continue;
    const std::uint64_t announced = (i % 2 == 0) ? 1u << 20 : MAX_PAYLOAD_SIZE;
    if (!conn->send_all(frame_header(1, announced), after(kCallLimit)) ||
        !conn->send_all(half, after(kCallLimit))) {
      ctx.problem("half frame not sent");
      continue;
    }
    if (i % 4 == 3) {
      conn->close();
    } else {
      ctx.watch.add_frame("half frame", std::move(*conn), Clock::now());
      ++idling;
    }
  }
  // A header alone, and a header cut short, idling too.
  for (std::size_t cut : {std::size_t{16}, std::size_t{9}, std::size_t{3}}) {
    if (auto conn = connect_or_note(ctx, "cut header")) {
      const Bytes header = frame_header(5, 4096);
      conn->send_all(std::span(header).first(cut), after(kCallLimit));
      ctx.watch.add_frame("cut header", std::move(*conn), Clock::now());
      ++idling;
    }
  }
  expect_serving(ctx, "beside half frames");
  return std::to_string(idling) + " connections idle in the middle of a frame (" +
         std::to_string(n / 4) + " more closed half way), left to the time-limit check; "
         "verifier still serving";
}

// ---- One frame a byte at a time -----------------------------------------------

std::string byte_at_a_time_attack(Context& ctx) {
  auto conn = connect_or_note(ctx, "byte at a time");
  if (!conn) return "";
  auto trickle = [&](const Bytes& frame) {
    for (std::uint8_t b : frame) {
      if (!conn->send_all(std::span(&b, 1), after(kCallLimit))) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  };
  auto read_reply = [&](std::uint64_t id) -> std::optional<Reply> {
    auto frame = conn->recv_frame(after(kCallLimit));
    if (!frame || frame->request_id != id) return std::nullopt;
    auto reply = decode<Reply>(frame->payload);
    if (!reply) return std::nullopt;
    return std::move(*reply);
  };

  if (!trickle(request_frame(0, NewSession{}))) ctx.problem("trickled new_session not sent");
  auto first = read_reply(0);
  const auto* challenge = first ? response_as<SessionChallenge>(*first) : nullptr;
  if (challenge == nullptr) {
    ctx.problem("trickled new_session got " + (first ? describe(*first) : "no reply"));
    return "";
  }
  auto proof = solve(challenge->challenge);
  if (!proof) {
    ctx.problem("challenge could not be solved");
    return "";
  }
  if (!trickle(request_frame(1, SubmitProof{challenge->session, *proof}))) {
    ctx.problem("trickled submit_proof not sent");
  }
  auto second = read_reply(1);
  if (!second || response_as<SessionCreated>(*second) == nullptr) {
    ctx.problem("trickled submit_proof got " + (second ? describe(*second) : "no reply"));
  }

  // Two frames in one write give the same answers.
  Bytes two = request_frame(2, NewSession{});
  Bytes other = request_frame(3, SubmitProof{challenge->session, *proof});
  two.insert(two.end(), other.begin(), other.end());
  conn->send_all(two, after(kCallLimit));
  auto third = read_reply(2);
  auto fourth = read_reply(3);
  if (!third || response_as<SessionChallenge>(*third) == nullptr || !fourth ||
      response_as<SessionCreated>(*fourth) == nullptr) {
    ctx.problem("two frames in one write were not both answered");
  }
  return "new_session and submit_proof sent one byte per write, 2 ms apart, were answered";
}

// ---- Undecodable requests ---------------------------------------------------

std::string undecodable_attack(Context& ctx) {
  struct Case {
    const char* name;
    Bytes payload;
    std::string expected;
  };
  std::vector<Case> cases;
  auto with_count = [](std::uint32_t index, std::uint64_t count, std::size_t bytes) {
    Bytes p;
    put_u32(p, index);
    put_u64(p, count);
    put_fill(p, bytes, 0x11);
    return p;
  };
  cases.push_back({"empty payload", {}, std::string(kShortRead)});
  {
    Bytes p;
    put_u32(p, 4);
    cases.push_back({"variant 4", p,
                     "invalid value: integer `4`, expected variant index 0 <= i < 4"});
  }
  cases.push_back({"three bytes", Bytes{0, 0, 0}, std::string(kShortRead)});
  cases.push_back({"id count 15", with_count(1, 15, 15),
                   "Invalid length; expecting 32 or 36 chars, found 15"});
  cases.push_back({"id count 17", with_count(1, 17, 17),
                   "Invalid length; expecting 32 or 36 chars, found 17"});
  cases.push_back({"id count 8", with_count(3, 8, 8),
                   "Invalid length; expecting 32 or 36 chars, found 8"});
  cases.push_back({"id count 2^64-1", with_count(2, ~0ull, 16), std::string(kShortRead)});
  cases.push_back({"proof cut after 20 bytes", with_count(1, 16, 8), std::string(kShortRead)});
  cases.push_back({"proof cut after 30 bytes", with_count(1, 16, 18), std::string(kShortRead)});
  {
    Bytes p = with_count(2, 16, 16);
    put_u64(p, 1ull << 40);  // 2^40 values, three present
    for (int i = 0; i < 3; ++i) {
      put_u64(p, 1);
      p.push_back(7);
    }
    cases.push_back({"2^40 nonces, 3 present", p, std::string(kShortRead)});
  }
  {
    Bytes p = with_count(2, 16, 16);
    put_u64(p, 1);
    put_u64(p, 1ull << 63);  // one value announcing 2^63 bytes
    put_fill(p, 64, 1);
    cases.push_back({"nonce of 2^63 bytes", p, std::string(kShortRead)});
  }
  {
    Bytes p = with_count(3, 16, 16);
    put_u64(p, 1ull << 40);  // 2^40 labels, three present
    put_fill(p, 3 * 32, 0x22);
    cases.push_back({"2^40 labels, 3 present", p, std::string(kShortRead)});
  }
  {
    Bytes p = with_count(3, 16, 16);
    put_u64(p, ~0ull);
    put_fill(p, 31, 0x22);
    cases.push_back({"2^64-1 labels, 31 bytes", p, std::string(kShortRead)});
  }

  auto conn = connect_or_note(ctx, "undecodable");
  if (!conn) return "";
  // All sent at once, then all answered in order on the same connection.
  Bytes stream;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Bytes f = frame_bytes(1000 + i, cases[i].payload);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  conn->send_all(stream, after(kCallLimit));
  std::size_t matched = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto frame = conn->recv_frame(after(kCallLimit));
    if (!frame) {
      ctx.problem(std::string(cases[i].name) + ": no reply");
      break;
    }
    auto reply = decode<Reply>(frame->payload);
    if (frame->request_id != 1000 + i || !reply ||
        !is_undecodable(*reply, cases[i].expected)) {
      ctx.problem(std::string(cases[i].name) + ": id " + std::to_string(frame->request_id) +
                  ", " + (reply ? describe(*reply) : "undecodable reply") + ", expected \"" +
                  cases[i].expected + "\"");
    } else {
      ++matched;
    }
  }

  // Well-formed requests naming unknown sessions are refused as such, and
  // the connection still serves.
  std::string why;
  std::uint64_t id = 2000;
  const SessionId stranger = random_session(ctx.rng);
  const Request strangers[] = {SubmitProof{stranger, Proof{}},
                               SubmitBlindedNonces{stranger, BlindedNonces{{Bytes{1}}}},
                               VerifySecret{stranger, {Label{}}}};
  for (const Request& r : strangers) {
    auto reply = call(*conn, id++, r, after(kCallLimit), why);
    if (!reply || !is_method_refusal(*reply, static_cast<Method>(r.index()), kInvalidSession)) {
      ctx.problem("a request for an unknown session got " + (reply ? describe(*reply) : why));
    }
  }
  auto reply = call(*conn, id++, NewSession{}, after(kCallLimit), why);
  if (!reply || response_as<SessionChallenge>(*reply) == nullptr) {
    ctx.problem("connection unusable after undecodable requests: " +
                (reply ? describe(*reply) : why));
  }
  return std::to_string(matched) + "/" + std::to_string(cases.size()) +
         " undecodable payloads answered with the decoder's text; the connection still serves";
}

// ---- Stalled large frames ---------------------------------------------------

std::string stalled_frames_attack(Context& ctx) {
  const int n = ctx.settings.stalled_frames;
  if (n == 0) return "none asked for";
  // The largest frame but its last byte, the same bytes on every connection.
  Bytes frame = frame_header(1, MAX_PAYLOAD_SIZE);
  frame.resize(kFrameHeaderSize + MAX_PAYLOAD_SIZE - 1, 0x5a);
  struct Stalled {
    Conn conn;
    std::size_t sent = 0;
    Clock::time_point progress;
    bool closed = false;  // by the verifier
  };
  std::vector<Stalled> conns;
  conns.reserve(static_cast<std::size_t>(n));
  const auto started = Clock::now();
  for (int i = 0; i < n; ++i) {
    // A small send buffer keeps what waits in the kernel small.
    auto c = Conn::begin(ctx.verifier.port(), {.send = 16 * 1024});
    if (!c) {
      ctx.problem("stalled frame " + std::to_string(i) + " could not be started");
      break;
    }
    conns.push_back({std::move(*c), 0, started, false});
  }

  // All at once, each as fast as the verifier takes it, until each has sent
  // its share or was closed by the verifier.
  RssPeak peak(ctx.verifier);
  const auto deadline = after(2 * kCallLimit);
  std::vector<pollfd> fds;
  std::vector<Stalled*> which;
  for (;;) {
    fds.clear();
    which.clear();
    for (auto& c : conns) {
      if (c.closed || c.sent == frame.size()) continue;
      fds.push_back({c.conn.fd(), POLLOUT, 0});
      which.push_back(&c);
    }
    if (fds.empty() || Clock::now() >= deadline) break;
    ::poll(fds.data(), fds.size(), 100);
    const auto now = Clock::now();
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Stalled& c = *which[k];
      const long sent = (fds[k].revents & (POLLERR | POLLHUP)) != 0
                            ? -1
                            : c.conn.send_some(std::span(frame).subspan(c.sent));
      if (sent < 0) {
        c.closed = true;
        c.conn.close();
      } else if (sent > 0) {
        c.sent += static_cast<std::size_t>(sent);
        c.progress = now;
      }
    }
    peak.sample();
  }
  const double sending = seconds_since(started);
  const auto closed = std::count_if(conns.begin(), conns.end(), [](auto& c) { return c.closed; });
  const auto unfinished = std::count_if(conns.begin(), conns.end(), [&](auto& c) {
    return !c.closed && c.sent < frame.size();
  });
  expect_serving(ctx, "beside " + std::to_string(conns.size()) + " stalled large frames");
  const std::string memory = peak.judge(ctx);

  // A sample of those the verifier has not closed goes to the time-limit check.
  int watched = 0;
  for (auto& c : conns) {
    if (c.closed || watched == kWatchedStalledFrames) continue;
    ctx.watch.add_frame("stalled large frame", std::move(c.conn), c.progress);
    ++watched;
  }
  conns.clear();
  return std::to_string(n) + " connections announced 2,097,152-byte frames and sent all but "
         "the last byte within " + std::to_string(sending).substr(0, 4) + " s (" +
         std::to_string(closed) + " closed by the verifier first, " +
         std::to_string(unfinished) + " unfinished); " + memory + "; still serving; " +
         std::to_string(watched) + " left to the time-limit check";
}

// ---- Pipelining peers that never read ---------------------------------------

std::string pipelining_attack(Context& ctx) {
  const int n = ctx.settings.pipeliners;
  if (n == 0) return "none asked for";
  std::vector<std::optional<Pipeliner>> peers;  // empty once the verifier closed it
  for (int i = 0; i < n; ++i) {
    auto p = Pipeliner::begin(ctx.verifier.port());
    if (!p) {
      ctx.problem("pipeliner " + std::to_string(i) + " could not be started");
      break;
    }
    peers.push_back(std::move(p));
  }

  // Until the verifier has taken no request from any of them, nor grown,
  // for a while (their replies fill its output bound, or it closed them),
  // or the time is up. It takes requests in bursts, and at first it works
  // on what waits in the kernel, so a quiet moment alone does not tell.
  constexpr auto kQuiet = 3s;
  constexpr auto kAtLeast = 6s;
  RssPeak peak(ctx.verifier);
  const auto started = Clock::now();
  const auto end = after(ctx.settings.pipeline_time);
  std::uint64_t sent = 0;
  int closed = 0;
  int late = 0;  // closed, but more than the time limit after they stalled
  std::vector<pollfd> fds;
  std::vector<std::optional<Pipeliner>*> which;
  for (;;) {
    fds.clear();
    which.clear();
    Clock::time_point latest = started;
    for (auto& p : peers) {
      if (!p) continue;
      fds.push_back({p->fd(), POLLOUT, 0});
      which.push_back(&p);
      latest = std::max(latest, p->last_progress());
    }
    const auto now = Clock::now();
    if (fds.empty() || now >= end ||
        (now - started >= kAtLeast && now - latest >= kQuiet &&
         now - peak.last_rise() >= kQuiet)) {
      break;
    }
    ::poll(fds.data(), fds.size(), 100);
    const auto polled = Clock::now();
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      auto& p = *which[k];
      if ((fds[k].revents & (POLLERR | POLLHUP)) != 0 || !p->pump()) {
        if (polled - p->last_progress() > kStallLimit) ++late;
        sent += p->requests_sent();
        p.reset();
        ++closed;
      }
    }
    peak.sample();
  }
  const double pipelining = seconds_since(started);
  if (late > 0) {
    ctx.problem(std::to_string(late) + " were closed only more than " +
                std::to_string(kStallLimit / 1s) + " s after the verifier last took requests");
  }
  expect_serving(ctx, "while " + std::to_string(peers.size()) +
                          " peers pipeline requests without reading");
  const std::string memory = peak.judge(ctx);

  // A sample of those the verifier has not closed goes on pipelining under
  // the time-limit check; the others go away.
  int watched = 0;
  for (auto& p : peers) {
    if (!p) continue;
    sent += p->requests_sent();
    if (watched < kWatchedPipeliners) {
      ctx.watch.add_pipeliner("pipeliner", std::move(*p));
      ++watched;
    } else {
      p->reset();
    }
  }
  return std::to_string(n) + " connections sent " + std::to_string(sent) +
         " one-byte requests without reading, for " + std::to_string(pipelining).substr(0, 4) +
         " s until the verifier took no more (" + std::to_string(closed) +
         " closed by the verifier meanwhile); " + memory + "; still serving; " +
         std::to_string(watched) + " left to the time-limit check";
}

// ---- Idle connections full of sessions --------------------------------------

std::string idle_sessions_attack(Context& ctx) {
  const int n = ctx.settings.idle_connections;
  int full = 0;
  int outlasted = 0;
  for (int c = 0; c < n; ++c) {
    auto conn = connect_or_note(ctx, "idle sessions");
    if (!conn) continue;
    Bytes stream;
    for (std::uint64_t i = 0; i <= MAX_SESSIONS; ++i) {
      Bytes f = request_frame(i, NewSession{});
      stream.insert(stream.end(), f.begin(), f.end());
    }
    const auto sent = Clock::now();
    conn->send_all(stream, after(kCallLimit));
    std::size_t sessions = 0;
    bool refused_last = false;
    for (std::uint64_t i = 0; i <= MAX_SESSIONS; ++i) {
      auto frame = conn->recv_frame(after(kCallLimit * 2));
      auto reply = frame ? decode<Reply>(frame->payload) : std::unexpected(DecodeError{"none"});
      if (!frame || !reply || frame->request_id != i) {
        ctx.problem("new_session " + std::to_string(i) + " of a full connection got no reply");
        break;
      }
      if (response_as<SessionChallenge>(*reply) != nullptr) {
        ++sessions;
      } else if (i == MAX_SESSIONS &&
                 is_method_refusal(*reply, Method::NewSession, kQuotaExceeded)) {
        refused_last = true;
      } else {
        ctx.problem("new_session " + std::to_string(i) + " got " + describe(*reply));
      }
    }
    // Sessions cost the verifier only an id and a challenge before their
    // proof, so 256 are made in milliseconds; only a verifier stalled for a
    // session's lifetime would purge the first ones and serve the 257th.
    const bool outlived = Clock::now() - sent >= SESSION_LIFETIME;
    if (sessions == MAX_SESSIONS && refused_last) {
      ++full;
    } else if (outlived && sessions == MAX_SESSIONS + 1) {
      ++outlasted;
    } else {
      ctx.problem("connection " + std::to_string(c) + " got " + std::to_string(sessions) +
                  " sessions of 257 asked" + (refused_last ? " and a quota refusal" : ""));
    }
    ctx.held.push_back(std::move(*conn));
  }
  expect_serving(ctx, "beside full session tables");  // the quota is per connection
  std::string summary = std::to_string(n) + " connections asked for 257 sessions and idle; " +
                        std::to_string(full) +
                        " held 256 and had the 257th refused with \"session resource quota "
                        "exceeded\"";
  if (outlasted > 0) {
    summary += ", " + std::to_string(outlasted) +
               " took longer than a session's lifetime, so their first sessions expired and "
               "the 257th was served";
  }
  return summary + "; another connection is served";
}

// ---- A peer that never reads ------------------------------------------------

std::string never_reads_attack(Context& ctx) {
  auto conn = connect_or_note(ctx, "never reads");
  if (!conn) return "";
  std::uint64_t next_id = 0;
  auto session = open_session(ctx, *conn, next_id);
  if (!session) return "";

  // Replies of about 200 KB each (garbled tables), asked for endlessly.
  Bytes burst;
  for (int i = 0; i < 512; ++i) {
    Bytes f = request_frame(next_id++, SubmitProof{session->id, session->proof});
    burst.insert(burst.end(), f.begin(), f.end());
  }
  // Empty payloads: small replies, cheap to ask for.
  Bytes tiny;
  for (int i = 0; i < 4096; ++i) {
    Bytes f = frame_header(next_id++, 0);
    tiny.insert(tiny.end(), f.begin(), f.end());
  }
  auto flood = [&](Conn& c, const Bytes& chunk, Clock::duration time) {
    std::uint64_t sent = 0;
    std::size_t offset = 0;
    const auto end = after(time);
    while (Clock::now() < end) {
      const long n = c.send_some(std::span(chunk).subspan(offset));
      if (n < 0) break;
      if (n == 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      sent += static_cast<std::uint64_t>(n);
      offset = (offset + static_cast<std::size_t>(n)) % chunk.size();
    }
    return sent;
  };
  const auto big_sent = flood(*conn, burst, ctx.settings.hog_time);
  expect_serving(ctx, "while a peer asks for garbled tables without reading");
  const Memory during = ctx.verifier.memory();

  auto small = connect_or_note(ctx, "never reads small");
  std::uint64_t small_sent = 0;
  if (small) {
    small_sent = flood(*small, tiny, ctx.settings.hog_time);
    expect_serving(ctx, "while a peer floods small requests without reading");
  }
  // Requests that the verifier took in stop once its unsent output is full;
  // what was sent beyond that waits in the kernel's buffers.
  conn->reset();
  if (small) small->reset();
  return "sent " + std::to_string(big_sent / 52) + " submit_proof and " +
         std::to_string(small_sent / 16) + " empty frames without reading; verifier RSS " +
         std::to_string(during.rss_kb / 1024) + " MB meanwhile, still serving";
}

// ---- Half-closed peers that never read ----------------------------------------

std::string half_closed_attack(Context& ctx) {
  const int n = ctx.settings.half_closed;
  if (n == 0) return "none asked for";
  // The run's honest loops pause while the verifier takes the peers'
  // requests and while its CPU is measured, so that the CPU is the peers'
  // alone. Beside the held peers they then run, and the phase's p99 bound
  // holds them.
  if (ctx.honest != nullptr) ctx.honest->pause();

  // Each opens a session, then all ask for their garbled tables 100 times
  // at once with a small receive buffer: the replies fill the verifier's
  // bound on unsent output, and it waits to write.
  constexpr int kRequests = 100;
  std::vector<Conn> peers;
  std::vector<Bytes> streams;
  for (int i = 0; i < n; ++i) {
    auto conn = Conn::begin(ctx.verifier.port(), {.receive = 4096});
    if (!conn || !conn->wait_connected(after(kCallLimit))) {
      ctx.problem("a half-closing peer could not connect");
      continue;
    }
    std::uint64_t next_id = 0;
    auto session = open_session(ctx, *conn, next_id);
    if (!session) continue;
    Bytes& stream = streams.emplace_back();
    for (int k = 0; k < kRequests; ++k) {
      Bytes f = request_frame(next_id++, SubmitProof{session->id, session->proof});
      stream.insert(stream.end(), f.begin(), f.end());
    }
    peers.push_back(std::move(*conn));
  }
  const double cpu_before = ctx.verifier.cpu_seconds();
  const auto started = Clock::now();
  for (std::size_t k = 0; k < peers.size(); ++k) {
    if (!peers[k].send_all(streams[k], after(kCallLimit))) {
      ctx.problem("a half-closing peer's requests could not be sent");
    }
  }
  const auto pipelined = Clock::now();
  // Until the verifier has answered what fits and rests: less than a tenth
  // of its time busy over half a second.
  double cpu_then = ctx.verifier.cpu_seconds();
  for (const auto give_up = after(kCallLimit); Clock::now() < give_up;) {
    std::this_thread::sleep_for(500ms);
    const double cpu_now = ctx.verifier.cpu_seconds();
    const bool resting = cpu_now - cpu_then < kHalfClosedCpuShare * 0.5;
    cpu_then = cpu_now;
    if (resting) break;
  }
  const double answering = seconds_since(started);
  const double answering_cpu = cpu_then - cpu_before;

  // Half-closed, they are held until the verifier resets them for replies
  // not sent within its limit. For the first part of the hold nothing else
  // runs; then the run's honest loops run beside them.
  for (auto& p : peers) p.shutdown_send();
  const auto held = Clock::now();
  std::vector<std::optional<Clock::time_point>> reset_at(peers.size());
  std::size_t resets = 0;
  std::vector<pollfd> fds;
  auto watch_until = [&](Clock::time_point until, std::size_t stop_at) {
    while (resets < stop_at && Clock::now() < until) {
      fds.clear();
      for (auto& p : peers) fds.push_back({p.fd(), POLLRDHUP, 0});
      ::poll(fds.data(), fds.size(), 20);
      const auto now = Clock::now();
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (reset_at[k] || (fds[k].revents & (POLLHUP | POLLERR | POLLRDHUP)) == 0) continue;
        reset_at[k] = now;
        ++resets;
      }
    }
  };
  // The CPU is measured while all of them are held, for up to 3 s.
  constexpr auto kCpuWindow = 3s;
  watch_until(held + kCpuWindow, 1);
  const double window = seconds_since(held);
  const double window_cpu = ctx.verifier.cpu_seconds() - cpu_then;
  if (ctx.honest != nullptr) ctx.honest->resume();
  watch_until(pipelined + kStallLimit, peers.size());
  // The honest runs of the hold, once those still going have ended.
  Stats during;
  if (ctx.honest != nullptr) {
    ctx.honest->pause();
    during = ctx.honest->ended_in_phase();
  }
  peers.clear();

  const double share = window > 0 ? window_cpu / window : 0;
  if (share > kHalfClosedCpuShare) {
    ctx.problem("the verifier spent " + std::to_string(window_cpu).substr(0, 4) + " s of CPU in " +
                std::to_string(window).substr(0, 4) + " s while it held the half-closed peers (" +
                std::to_string(static_cast<int>(share * 100)) + " %, bound " +
                std::to_string(static_cast<int>(kHalfClosedCpuShare * 100)) + " %)");
  }
  if (window < 1) {
    ctx.problem("the first half-closed peer was reset " + std::to_string(window).substr(0, 4) +
                " s after the half-close: too soon to measure the verifier's CPU");
  }
  if (resets < peers.size()) {
    ctx.problem(std::to_string(peers.size() - resets) + " half-closed peers were still held " +
                std::to_string(kStallLimit / 1s) + " s after they pipelined");
  }
  // Sorted by `pct`: the first and last resets.
  std::vector<double> reset_s;
  for (const auto& r : reset_at) {
    if (r) reset_s.push_back(std::chrono::duration<double>(*r - pipelined).count());
  }
  std::sort(reset_s.begin(), reset_s.end());
  if (during.failed > 0) {
    ctx.problem(std::to_string(during.failed) + " honest authentications failed beside "
                "half-closed peers, the first: " + during.failures.front());
  }
  const std::string resets_text =
      reset_s.empty() ? "none reset"
                      : std::to_string(reset_s.size()) + " reset " +
                            std::to_string(reset_s.front()).substr(0, 4) + "–" +
                            std::to_string(reset_s.back()).substr(0, 4) + " s after pipelining";
  return std::to_string(n) + " peers pipelined " + std::to_string(kRequests) +
         " submit_proof each with a 4 KiB receive buffer, half-closed and never read; the "
         "verifier answered what it would in " + std::to_string(answering).substr(0, 4) + " s (" +
         std::to_string(answering_cpu).substr(0, 4) + " s CPU), then used " +
         std::to_string(window_cpu).substr(0, 4) + " s of CPU in the first " +
         std::to_string(window).substr(0, 4) + " s of the hold (" +
         std::to_string(share * 100).substr(0, 4) + " %, bound " +
         std::to_string(static_cast<int>(kHalfClosedCpuShare * 100)) + " %); " + resets_text +
         "; honest runs beside them: " + during.summary();
}

// ---- 1,000 connections at once ----------------------------------------------

std::string mass_connections_attack(Context& ctx) {
  const int n = ctx.settings.mass_connections;
  const std::size_t base = ctx.verifier.open_descriptors();
  // Only half of them fit under the verifier's descriptor limit while they
  // last: accepting must pause, and recover once the first ones close.
  const std::uint64_t lowered = base + static_cast<std::uint64_t>(n) / 2;
  const std::uint64_t own_limit = lower_descriptor_limit(ctx, lowered);
  std::vector<Conn> conns;
  conns.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto c = Conn::begin(ctx.verifier.port());
    if (!c) {
      ctx.problem("connection " + std::to_string(i) + " could not be started");
      break;
    }
    conns.push_back(std::move(*c));
  }
  int connected = 0;
  for (auto& c : conns) {
    if (c.wait_connected(after(kCallLimit))) ++connected;
  }
  // Each asks one cheap question: an empty payload.
  const Bytes question = frame_header(7, 0);
  for (auto& c : conns) c.send_all(question, after(5s));

  // Round one: the verifier answers as many as its descriptors allow; the
  // others wait in the listen backlog until it closes answered ones that
  // have gone quiet, or this side closes them in round two.
  std::vector<bool> answered(conns.size(), false);
  auto collect = [&](Clock::duration quiet, Clock::duration limit) {
    const auto end = after(limit);
    auto last_progress = Clock::now();
    std::size_t total = static_cast<std::size_t>(std::count(answered.begin(), answered.end(), true));
    while (Clock::now() < end && total < conns.size() && Clock::now() - last_progress < quiet) {
      bool progress = false;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        if (answered[i]) continue;
        auto frame = conns[i].recv_frame(Clock::now());
        if (!frame) continue;
        auto reply = decode<Reply>(frame->payload);
        if (frame->request_id != 7 || !reply || !is_undecodable(*reply, kShortRead)) {
          ctx.problem("a mass connection got a wrong reply");
        }
        answered[i] = true;
        ++total;
        progress = true;
      }
      if (progress) {
        last_progress = Clock::now();
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return total;
  };
  const std::size_t first_round = collect(3s, kCallLimit);
  const auto peak_fds = ctx.verifier.open_descriptors();
  // The verifier may close answered connections once they have gone quiet,
  // to let queued ones in before this side closes any.
  std::size_t closed_by_verifier = 0;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    if (answered[i] && conns[i].wait_closed(Clock::now())) ++closed_by_verifier;
  }
  // The connections that do not fit stay queued: expect at least all those
  // the verifier had descriptors for.
  const std::size_t room = lowered - base;
  if (first_round < std::min<std::size_t>(conns.size(), room > 16 ? room - 16 : 0)) {
    ctx.problem("only " + std::to_string(first_round) + " of " + std::to_string(conns.size()) +
                " connections answered with room for " + std::to_string(room));
  }
  // Round two: closing the answered ones lets the queued ones in.
  for (std::size_t i = 0; i < conns.size(); ++i) {
    if (answered[i]) conns[i].close();
  }
  const std::size_t total = collect(10s, kCallLimit * 2);
  if (total != conns.size()) {
    ctx.problem("after the first round closed, " + std::to_string(conns.size() - total) +
                " queued connections were never answered");
  }
  const bool waited = first_round < conns.size();
  conns.clear();
  ctx.verifier.set_descriptor_limit(own_limit);
  expect_serving(ctx, "after 1,000 connections");
  return std::to_string(connected) + " connected at once; " + std::to_string(first_round) +
         " answered before this side closed any (verifier at " + std::to_string(peak_fds) +
         " of " + std::to_string(lowered) + " descriptors, " +
         std::to_string(closed_by_verifier) + " answered ones closed by the verifier), " +
         (waited ? "the rest once this side closed the answered ones" : "none waited for that");
}

// ---- Crowds that the verifier must make room among ---------------------------

// Honest authentications one after another on a thread of their own, begun
// from `begin` until `end`. A run is stopped at twice the bound, so that a
// late one still shows how late.
class HonestSequence {
 public:
  HonestSequence(const Context& ctx, Clock::time_point begin, Clock::time_point end)
      : thread_([this, &s = ctx.settings, address = ctx.verifier.address(), begin, end] {
          while (Clock::now() < begin && !stop_) std::this_thread::sleep_for(10ms);
          while (Clock::now() < end && !stop_) {
            AuthRun run =
                run_auth(s.auth_binary, s.netlist, s.secret, address, 2 * kHonestAuthLimit);
            if (run.ok && run.latency > kHonestAuthLimit) ++late_;
            stats_.add(run);
          }
          done_ = true;
        }) {}
  HonestSequence(const HonestSequence&) = delete;
  HonestSequence& operator=(const HonestSequence&) = delete;
  ~HonestSequence() { stop(); }

  // Whether the last run has ended.
  bool done() const { return done_; }
  // No more runs begin; returns once the one running has ended.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Once stopped: failed and late runs, and fewer than `at_least` runs, are
  // problems of the attack. Returns the summary.
  std::string judge(Context& ctx, std::size_t at_least) {
    for (const auto& f : stats_.failures) ctx.problem("honest authentication failed: " + f);
    if (stats_.failed > stats_.failures.size()) {
      ctx.problem(std::to_string(stats_.failed - stats_.failures.size()) +
                  " more honest authentications failed");
    }
    if (late_ > 0) {
      ctx.problem(std::to_string(late_) + " honest authentications succeeded only after more " +
                  "than " + std::to_string(kHonestAuthLimit / 1s) + " s, the slowest after " +
                  ms_text(stats_.max()) + " ms");
    }
    const std::size_t runs = stats_.ms.size() + stats_.failed;
    if (runs < at_least) {
      ctx.problem("only " + std::to_string(runs) + " honest authentications ran, " +
                  std::to_string(at_least) + " at least were wanted");
    }
    return "honest authentications one after another meanwhile (bound " +
           std::to_string(kHonestAuthLimit / 1s) + " s): " + stats_.summary();
  }

 private:
  Stats stats_;           // written by the thread until it ends
  std::size_t late_ = 0;  // succeeded, but after the bound
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;    // last: it uses the members above
};

// Counts the connections of a crowd that the verifier closes, each replaced
// at once. A connection gives way only some time after it was accepted, a
// tenth of a second at the least, so the verifier closes at most about ten
// times its descriptor limit a second: closing twice as many is a fault, and
// replacing no more then bounds what the crowd opens.
class Churn {
 public:
  explicit Churn(std::uint64_t nofile) : nofile_(nofile) {}

  // Notes one that the verifier closed; whether to replace it.
  bool closed() {
    ++closed_;
    churned_ = churned_ || static_cast<double>(closed_) > 20 * static_cast<double>(nofile_) *
                                                              std::max(1.0, seconds_since(started_));
    if (!churned_) ++replaced_;
    return !churned_;
  }
  void judge(Context& ctx, const std::string& what) const {
    if (churned_) {
      ctx.problem("the verifier closed " + what +
                  " faster than twenty times its descriptor limit a second: " +
                  std::to_string(replaced_) + " were replaced, no more");
    }
  }
  // "the verifier closed N of them, each replaced at once"
  std::string summary() const {
    return "the verifier closed " + std::to_string(closed_) + " of them" +
           (closed_ == 0 ? ""
            : churned_   ? ", " + std::to_string(replaced_) + " replaced"
                         : ", each replaced at once");
  }

 private:
  std::uint64_t nofile_;
  Clock::time_point started_ = Clock::now();
  std::size_t closed_ = 0;
  std::size_t replaced_ = 0;
  bool churned_ = false;
};

// Clients whose first request, `new_session`, comes each of `kLateDelays`
// after their connect has completed, `per_delay` of each, one after another
// per delay on threads of their own from `begin`. Each must be answered with
// a challenge within the honest bound of sending it.
class LateRequests {
 public:
  LateRequests(const Context& ctx, Clock::time_point begin, int per_delay) {
    for (std::size_t d = 0; d < kLateDelays.size(); ++d) {
      threads_.emplace_back([this, d, begin, per_delay, port = ctx.verifier.port()] {
        std::this_thread::sleep_until(begin);
        for (int i = 0; i < per_delay; ++i) one(d, port);
        ++done_;
      });
    }
  }
  LateRequests(const LateRequests&) = delete;
  LateRequests& operator=(const LateRequests&) = delete;
  ~LateRequests() { join(); }

  // Whether every client has had its answer or given up.
  bool done() const { return done_ == kLateDelays.size(); }
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Once joined: those not answered are problems of the attack. Returns the
  // summary.
  std::string judge(Context& ctx) {
    std::string answered;
    std::size_t closed = 0;
    for (std::size_t d = 0; d < kLateDelays.size(); ++d) {
      const Tally& t = tallies_[d];
      answered += (d == 0 ? "" : ", ") + std::to_string(t.answered) + "/" +
                  std::to_string(t.asked) + " at " + std::to_string(kLateDelays[d].count()) +
                  " ms";
      closed += t.closed;
    }
    for (const auto& p : problems_) ctx.problem(p);
    return "first requests sent late after connecting answered: " + answered + " (" +
           std::to_string(closed) + " closed by the verifier first), the slowest reply after " +
           ms_text(slowest_ms_) + " ms";
  }

 private:
  struct Tally {
    std::size_t asked = 0;
    std::size_t answered = 0;
    std::size_t closed = 0;
  };

  void one(std::size_t d, std::uint16_t port) {
    const std::string when =
        "a first request " + std::to_string(kLateDelays[d].count()) + " ms after connecting ";
    std::optional<Conn> conn = Conn::open(port, after(kHonestAuthLimit));
    bool answered = false;
    bool closed = false;
    std::string why = "could not connect";
    double ms = 0;
    if (conn) {
      std::this_thread::sleep_for(kLateDelays[d]);
      const auto sent = Clock::now();
      auto reply = call(*conn, 0, NewSession{}, after(kHonestAuthLimit), why);
      ms = seconds_since(sent) * 1000;
      answered = reply && response_as<SessionChallenge>(*reply) != nullptr;
      if (reply && !answered) why = "got " + describe(*reply);
      closed = !reply && conn->wait_closed(Clock::now());
      if (closed) why = "found the connection closed by the verifier";
    }
    std::lock_guard lock(mutex_);
    Tally& t = tallies_[d];
    ++t.asked;
    if (answered) {
      ++t.answered;
      slowest_ms_ = std::max(slowest_ms_, ms);
    } else {
      if (closed) ++t.closed;
      if (problems_.size() < 5) problems_.push_back(when + why);
    }
  }

  std::mutex mutex_;
  std::array<Tally, kLateDelays.size()> tallies_{};
  double slowest_ms_ = 0;
  std::vector<std::string> problems_;
  std::atomic<std::size_t> done_{0};  // threads finished
  std::vector<std::thread> threads_;
};

// ---- Silent connections -----------------------------------------------------

std::string silent_connections_attack(Context& ctx) {
  const Settings& s = ctx.settings;
  const int n = s.silent_connections;
  if (n == 0) return "none asked for";
  // More of them than the verifier has descriptors for: it must close the
  // quiet ones to let honest clients in.
  const std::uint64_t own_limit = lower_descriptor_limit(ctx, s.silent_nofile);
  // Open or waiting in the listen queue, never sending a byte; one that the
  // verifier closes is replaced at once. Empty where a start failed.
  std::vector<std::optional<Conn>> conns;
  std::size_t unstarted = 0;
  auto start = [&] {
    auto c = Conn::begin(ctx.verifier.port());
    if (!c) ++unstarted;
    return c;
  };
  for (int i = 0; i < n; ++i) conns.push_back(start());

  // Honest authentications one after another while they are held, and,
  // once they fill the verifier's descriptors, clients whose first request
  // comes late. Held until the last of those has ended.
  const auto started = Clock::now();
  HonestSequence honest(ctx, started, started + s.silent_time);
  LateRequests late(ctx, started + 1s, s.late_requests);
  Churn churn(s.silent_nofile);
  std::size_t unexpected_bytes = 0;
  std::vector<pollfd> fds;
  while (!honest.done() || !late.done()) {
    if (!ctx.verifier.alive()) break;
    fds.clear();
    for (auto& c : conns) fds.push_back({c ? c->fd() : -1, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 100);
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0 || !conns[k]->wait_closed(Clock::now(), &unexpected_bytes)) {
        continue;
      }
      conns[k].reset();
      if (churn.closed()) conns[k] = start();
    }
  }
  honest.stop();
  late.join();
  const double held = seconds_since(started);
  conns.clear();
  ctx.verifier.set_descriptor_limit(own_limit);

  const std::string honest_summary = honest.judge(ctx, 1);
  const std::string late_summary = late.judge(ctx);
  churn.judge(ctx, "silent connections");
  if (unstarted > 0) {
    ctx.problem(std::to_string(unstarted) + " silent connections could not be started");
  }
  if (unexpected_bytes > 0) {
    ctx.problem("the verifier sent " + std::to_string(unexpected_bytes) +
                " bytes on silent connections");
  }
  expect_serving(ctx, "after silent connections");
  return std::to_string(n) + " silent connections held for " + std::to_string(held).substr(0, 4) +
         " s with the verifier's descriptor limit at " + std::to_string(s.silent_nofile) + "; " +
         churn.summary() + "; " + late_summary + "; " + honest_summary;
}

// ---- Peers always inside a frame --------------------------------------------

std::string frame_tricklers_attack(Context& ctx) {
  const Settings& s = ctx.settings;
  const int n = s.tricklers;
  if (n == 0) return "none asked for";
  // More of them than the verifier has descriptors for, none ever idle and
  // none quiet for long: the verifier must still make room for honest
  // clients.
  const std::uint64_t own_limit = lower_descriptor_limit(ctx, s.trickle_nofile);
  // Each sends a stream of empty-payload frames, a byte every tick, the last
  // byte of a frame together with the first of the next: a frame takes 15
  // ticks, 7.5 s, well inside the verifier's 10 s, and a frame is always in
  // progress.
  constexpr auto kTick = 500ms;
  struct Trickler {
    std::optional<Conn> conn;  // empty where a start failed
    std::uint64_t sent = 0;    // bytes of the stream sent
    Clock::time_point due;     // of the next byte
    Bytes inbox;               // reply bytes not yet counted
  };
  // Byte `at` of the stream: frame at / 16, whose id is its index.
  auto stream_byte = [](std::uint64_t at) {
    const std::uint64_t offset = at % kFrameHeaderSize;
    return static_cast<std::uint8_t>(offset < 8 ? (at / kFrameHeaderSize) >> (8 * (7 - offset))
                                                : 0);
  };
  std::size_t unstarted = 0;
  auto start = [&](Trickler& t, Clock::time_point due) {
    t.conn = Conn::begin(ctx.verifier.port());
    if (!t.conn) ++unstarted;
    t.sent = 0;
    t.due = due;
    t.inbox.clear();
  };
  // Each sends its first byte as soon as it can.
  std::vector<Trickler> peers(static_cast<std::size_t>(n));
  const auto started = Clock::now();
  for (auto& t : peers) start(t, started);

  // Honest authentications one after another, once every trickler is in a
  // frame, until the attack ends.
  HonestSequence honest(ctx, started + 2 * kTick, started + s.trickle_time);
  Churn churn(s.trickle_nofile);
  std::uint64_t frames = 0;   // completed by the tricklers
  std::uint64_t answers = 0;  // reply frames they read
  std::uint64_t bytes = 0;
  std::vector<pollfd> fds;
  std::vector<Trickler*> which;
  std::uint8_t buf[4096];
  while (!honest.done()) {
    if (!ctx.verifier.alive()) break;
    auto now = Clock::now();
    auto next = now + 100ms;
    fds.clear();
    which.clear();
    for (auto& t : peers) {
      if (!t.conn) continue;
      if (t.due <= now) {
        std::uint8_t unit[2] = {stream_byte(t.sent), stream_byte(t.sent + 1)};
        const bool last = t.sent % kFrameHeaderSize == kFrameHeaderSize - 1;
        const long m = t.conn->send_some(std::span(unit, last ? 2 : 1));
        if (m > 0) {
          const std::uint64_t before = t.sent / kFrameHeaderSize;
          t.sent += static_cast<std::uint64_t>(m);
          frames += t.sent / kFrameHeaderSize - before;
          bytes += static_cast<std::uint64_t>(m);
          t.due = t.due + kTick > now ? t.due + kTick : now + kTick;
        } else {
          t.due = now + 20ms;  // still connecting, or closed: the poll tells
        }
      }
      next = std::min(next, t.due);
      fds.push_back({t.conn->fd(), POLLIN, 0});
      which.push_back(&t);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
    ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait.count())));
    now = Clock::now();
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Trickler& t = *which[k];
      bool closed = false;
      for (;;) {
        const auto got = t.conn->recv_some(buf);
        if (!got) {
          closed = true;
          break;
        }
        if (*got == 0) break;
        t.inbox.insert(t.inbox.end(), buf, buf + *got);
      }
      // Replies: a header and a short payload each.
      std::size_t at = 0;
      while (t.inbox.size() - at >= kFrameHeaderSize) {
        std::uint64_t length = 0;
        for (std::size_t i = 8; i < kFrameHeaderSize; ++i) length = (length << 8) | t.inbox[at + i];
        if (length > t.inbox.size() - at - kFrameHeaderSize) break;
        at += kFrameHeaderSize + static_cast<std::size_t>(length);
        ++answers;
      }
      t.inbox.erase(t.inbox.begin(), t.inbox.begin() + static_cast<long>(at));
      if (closed) {
        t.conn.reset();
        if (churn.closed()) start(t, now);
      }
    }
  }
  honest.stop();
  const double held = seconds_since(started);
  peers.clear();
  ctx.verifier.set_descriptor_limit(own_limit);

  const std::string honest_summary = honest.judge(ctx, 3);
  churn.judge(ctx, "connections inside a frame");
  if (unstarted > 0) {
    ctx.problem(std::to_string(unstarted) + " trickling connections could not be started");
  }
  expect_serving(ctx, "after connections always inside a frame");
  return std::to_string(n) + " connections always inside a frame (a byte every 0.5 s, a frame "
         "every 7.5 s) for " + std::to_string(held).substr(0, 4) +
         " s with the verifier's descriptor limit at " + std::to_string(s.trickle_nofile) + ": " +
         std::to_string(bytes) + " bytes sent, " + std::to_string(frames) + " frames completed, " +
         std::to_string(answers) + " replies read; " + churn.summary() + "; " + honest_summary;
}

// ---- Connections that loop requests -----------------------------------------

// Takes the first whole frame off `inbox`, once one has arrived.
std::optional<ReplyFrame> take_frame(Bytes& inbox) {
  if (inbox.size() < kFrameHeaderSize) return std::nullopt;
  std::uint64_t id = 0;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < 8; ++i) id = (id << 8) | inbox[i];
  for (std::size_t i = 8; i < kFrameHeaderSize; ++i) length = (length << 8) | inbox[i];
  if (length > inbox.size() - kFrameHeaderSize) return std::nullopt;
  const auto end = inbox.begin() + static_cast<long>(kFrameHeaderSize + length);
  ReplyFrame frame{id, Bytes(inbox.begin() + kFrameHeaderSize, end)};
  inbox.erase(inbox.begin(), end);
  return frame;
}

// Reads what has arrived into `inbox`; false once the peer has closed or
// reset the connection.
bool drain(Conn& conn, Bytes& inbox) {
  std::uint8_t buf[16384];
  for (;;) {
    const auto got = conn.recv_some(buf);
    if (!got) return false;
    if (*got == 0) return true;
    inbox.insert(inbox.end(), buf, buf + *got);
  }
}

// As many blinded values as the shipped netlist has evaluator inputs, each
// of one byte: the verifier works on each as on any other.
constexpr std::size_t kBlindedValues = 256;
BlindedNonces one_byte_values(std::size_t count) {
  BlindedNonces nonces;
  nonces.values.assign(count, Bytes{0x02});
  return nonces;
}

// What the looping connections saw, summed over them.
struct Tally {
  std::uint64_t rounds = 0;   // whole rounds done
  std::uint64_t replies = 0;
  std::uint64_t refused = 0;  // refusals the protocol asks for
  std::uint64_t served = 0;   // requests served that it has refused
  std::uint64_t closed = 0;   // connections the verifier closed, each replaced
  std::uint64_t wrong = 0;    // other wrong answers
  std::vector<std::string> problems;  // the first few of those

  void problem(std::string text) {
    ++wrong;
    if (problems.size() < 5) problems.push_back(std::move(text));
  }
  void add(const Tally& t) {
    rounds += t.rounds;
    replies += t.replies;
    refused += t.refused;
    served += t.served;
    closed += t.closed;
    wrong += t.wrong;
    for (const auto& p : t.problems) {
      if (problems.size() < 5) problems.push_back(p);
    }
  }
};

// Where a looping connection is in its round.
struct Round {
  int step = 0;             // replies had in this round
  SessionId session;        // from the first, the round's new_session
  Challenge challenge;
  std::size_t inputs = 0;   // the evaluator's, from the garbled tables
};

// What a looping connection asks next once its round's new_session is
// answered with a challenge: `reply` answers its last request; nothing ends
// the round, and the next begins at once.
using Script = std::function<std::optional<Request>(Round&, const Reply&, Tally&)>;

// A challenge in `reply`, taken into the round; a problem otherwise.
bool take_challenge(Round& r, const Reply& reply, Tally& tally) {
  const auto* challenge = response_as<SessionChallenge>(reply);
  if (challenge == nullptr) {
    tally.problem("a looping connection's new_session got " + describe(reply));
    return false;
  }
  r.session = challenge->session;
  r.challenge = challenge->challenge;
  return true;
}

// `n` connections from `from`, each running rounds of new_session and then
// `script`, one request at a time, on up to four threads, until `end`. One the verifier
// closes is replaced at once.
Tally run_loops(Context& ctx, int n, std::string_view from, const Script& script,
                Clock::time_point end) {
  const int threads = std::clamp(n / 16, 1, 4);
  std::vector<Tally> tallies(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  const std::uint16_t port = ctx.verifier.port();
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w, count = n / threads + (w < n % threads ? 1 : 0)] {
      Tally& tally = tallies[static_cast<std::size_t>(w)];
      struct Looper {
        std::optional<Conn> conn;
        Round round;
        Bytes out;  // the request, from `sent` on unsent
        std::size_t sent = 0;
        Bytes inbox;
        std::uint64_t next_id = 0;
      };
      auto ask = [&](Looper& p, const Request& request) {
        p.out = request_frame(p.next_id++, request);
        p.sent = 0;
      };
      auto begin_round = [&](Looper& p) {
        p.round = {};
        ask(p, NewSession{});
      };
      auto start = [&](Looper& p) {
        p.conn = Conn::begin(port, {}, from);
        p.inbox.clear();
        if (!p.conn) {
          tally.problem("a looping connection could not be started");
          return;
        }
        begin_round(p);
      };
      std::vector<Looper> peers(static_cast<std::size_t>(count));
      for (auto& p : peers) start(p);
      std::vector<pollfd> fds;
      std::vector<Looper*> which;
      while (Clock::now() < end) {
        fds.clear();
        which.clear();
        for (auto& p : peers) {
          if (!p.conn) continue;
          const bool unsent = p.sent < p.out.size();
          fds.push_back({p.conn->fd(), static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0});
          which.push_back(&p);
        }
        ::poll(fds.data(), fds.size(), 50);
        for (std::size_t k = 0; k < fds.size(); ++k) {
          if (fds[k].revents == 0) continue;
          Looper& p = *which[k];
          bool open = true;
          if (p.sent < p.out.size()) {
            const long m = p.conn->send_some(std::span(p.out).subspan(p.sent));
            if (m < 0) open = false;
            else p.sent += static_cast<std::size_t>(m);
          }
          if (open && (fds[k].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            open = drain(*p.conn, p.inbox);
          }
          while (auto frame = take_frame(p.inbox)) {
            ++tally.replies;
            auto reply = decode<Reply>(frame->payload);
            if (!reply || frame->request_id + 1 != p.next_id) {
              tally.problem("a looping connection got a reply it did not ask for");
              continue;
            }
            ++p.round.step;
            const bool challenged = p.round.step > 1 || take_challenge(p.round, *reply, tally);
            if (auto next = challenged ? script(p.round, *reply, tally) : std::nullopt) {
              ask(p, *next);
            } else {
              ++tally.rounds;
              begin_round(p);
            }
          }
          if (!open) {
            ++tally.closed;
            start(p);
          }
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  Tally total;
  for (const auto& t : tallies) total.add(t);
  return total;
}

// `n` connections from `from` looping `script` for the run's loop time;
// their wrong answers are problems of the attack. The tally, and in
// `summary` what they did, each round being `round`.
Tally loop_for(Context& ctx, int n, std::string_view from, const std::string& round,
               const Script& script, std::string& summary) {
  const auto started = Clock::now();
  const Tally t = run_loops(ctx, n, from, script, started + ctx.settings.loop_time);
  for (const auto& p : t.problems) ctx.problem(p);
  if (t.wrong > t.problems.size()) {
    ctx.problem(std::to_string(t.wrong - t.problems.size()) + " more wrong answers");
  }
  summary = std::to_string(n) + " connections from " + std::string(from) + " looping " + round +
            " for " + std::to_string(seconds_since(started)).substr(0, 4) + " s: " +
            std::to_string(t.rounds) + " rounds, " + std::to_string(t.replies) + " replies, " +
            std::to_string(t.closed) + " connections closed by the verifier";
  return t;
}

// An empty verify_secret is refused, whatever the reason.
void expect_refused(const Reply& reply, Tally& tally, const char* what) {
  if (std::holds_alternative<Response>(reply)) {
    tally.problem(std::string(what) + " got " + describe(reply));
  }
}

std::string no_proof_attack(Context& ctx) {
  const int n = ctx.settings.no_proof;
  if (n == 0) return "none asked for";
  // The oblivious transfer costs the verifier its private-key operations:
  // asked for on a session whose proof of work was never shown, it must be
  // refused before any of them.
  const Script script = [](Round& r, const Reply& reply, Tally& tally) -> std::optional<Request> {
    switch (r.step) {
      case 1:
        return SubmitBlindedNonces{r.session, one_byte_values(kBlindedValues)};
      case 2:
        if (is_method_refusal(reply, Method::SubmitBlindedNonces, kInvalidProof)) {
          ++tally.refused;
        } else if (response_as<CandidateValues>(reply) != nullptr) {
          ++tally.served;
        } else {
          tally.problem("a transfer with no proof shown got " + describe(reply));
        }
        return VerifySecret{r.session, {}};
      default:
        expect_refused(reply, tally, "an empty verify_secret with no proof shown");
        return std::nullopt;
    }
  };
  std::string summary;
  const Tally t = loop_for(ctx, n, kHonestAddress,
                           "new_session, a transfer of " + std::to_string(kBlindedValues) +
                               " one-byte values and an empty verify_secret, never a proof",
                           script, summary);
  const std::string refusal = "\"" + std::string(kInvalidProof) + "\"";
  if (t.served > 0) {
    ctx.problem(std::to_string(t.served) + " of " + std::to_string(t.served + t.refused) +
                " transfers on sessions with no proof shown were served, not refused with " +
                refusal);
  }
  return summary + "; " + std::to_string(t.refused) + " transfers refused with " + refusal +
         ", " + std::to_string(t.served) + " served";
}

std::string session_flood_attack(Context& ctx) {
  const int n = ctx.settings.session_flood;
  if (n == 0) return "none asked for";
  // A session costs its id and challenge until a proof is shown.
  const Script script = [](Round& r, const Reply& reply, Tally& tally) -> std::optional<Request> {
    if (r.step == 1) return VerifySecret{r.session, {}};
    expect_refused(reply, tally, "an empty verify_secret");
    return std::nullopt;
  };
  std::string summary;
  loop_for(ctx, n, kHonestAddress, "new_session and an empty verify_secret", script, summary);
  return summary;
}

std::string provers_attack(Context& ctx) {
  const int n = ctx.settings.provers;
  if (n == 0) return "none asked for";
  // Whole sessions, each paid for with its proof of work, from an address
  // of their own: the honest clients' address keeps its share of turns.
  const Script script = [](Round& r, const Reply& reply, Tally& tally) -> std::optional<Request> {
    switch (r.step) {
      case 1: {
        auto proof = solve(r.challenge);
        if (!proof) {
          tally.problem("a prover's challenge could not be solved");
          return std::nullopt;
        }
        return SubmitProof{r.session, *proof};
      }
      case 2: {
        const auto* created = response_as<SessionCreated>(reply);
        if (created == nullptr) {
          tally.problem("a prover's submit_proof got " + describe(reply));
          return std::nullopt;
        }
        r.inputs = created->pub_key.messages.size();
        return SubmitBlindedNonces{r.session, one_byte_values(r.inputs)};
      }
      case 3:
        if (response_as<CandidateValues>(reply) == nullptr) {
          tally.problem("a prover's transfer got " + describe(reply));
          return std::nullopt;
        }
        return VerifySecret{r.session, {}};
      default:
        return std::nullopt;
    }
  };
  std::string summary;
  loop_for(ctx, n, kOtherAddress,
           "whole sessions (a solved proof, submit_proof, the transfer and verify_secret)", script,
           summary);
  return summary;
}

// ---- Shields and session holders ---------------------------------------------

// A crowd from one address against a lowered descriptor limit, on a thread
// of its own until stopped:
//  - holders: each holds a session, a new_session every 8–9 s and a junk
//    frame every 2 s, never a proof; one the verifier closes is replaced at
//    once, and new ones are started to keep `reserve` of them waiting in
//    the verifier's accept queue (connected, their first request sent, so
//    the deferred accept hands them over), to take each descriptor freed;
//  - shields: each opens a session, asks for its garbled tables a few times
//    with a tiny receive buffer it never reads, then sends a header
//    announcing 2,097,153 bytes and more bytes after it: the verifier ends
//    the connection with replies it cannot send. Each one closed is
//    replaced.
class HoldingCrowd {
 public:
  HoldingCrowd(Context& ctx, int holders, int reserve, int shields, std::string_view from,
               std::uint64_t nofile)
      : port_(ctx.verifier.port()),
        from_(from),
        reserve_(static_cast<std::size_t>(reserve)),
        shields_(shields),
        churn_(nofile),
        rng_(ctx.rng()) {
    // The shields first, so that the verifier accepts them before the
    // holders take the rest of its descriptors.
    for (int i = 0; i < shields; ++i) start(peers_.emplace_back(), true);
    for (int i = 0; i < holders + reserve; ++i) start(peers_.emplace_back(), false);
    thread_ = std::thread([this] { run(); });
  }
  HoldingCrowd(const HoldingCrowd&) = delete;
  HoldingCrowd& operator=(const HoldingCrowd&) = delete;
  ~HoldingCrowd() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    peers_.clear();
  }
  // Once stopped: the crowd's own faults are problems of the attack.
  std::string judge(Context& ctx, const std::string& what) {
    churn_.judge(ctx, what);
    for (const auto& p : problems_) ctx.problem(p);
    const std::string shields =
        shields_ == 0 ? ""
                      : std::to_string(shielded_) + " times a shield ended on an over-size header, ";
    return std::to_string(started_) + " connections started, " + std::to_string(answered_) +
           " answered, " + shields + std::to_string(bytes_) + " bytes sent; " + churn_.summary();
  }

 private:
  static constexpr int kShieldProofs = 4;  // garbled tables asked for, about 200 KB each
  enum class Kind { holder, shield };
  struct Peer {
    Kind kind = Kind::holder;
    std::optional<Conn> conn;
    bool answered = false;  // has had a reply: the verifier accepted it
    bool shielding = false;  // sent its over-size header; reads nothing more
    Clock::time_point next_junk;
    Clock::time_point next_session;
    Bytes out;  // from `sent` on unsent
    std::size_t sent = 0;
    Bytes inbox;
    std::uint64_t next_id = 0;
  };

  void problem(std::string text) {
    if (problems_.size() < 5) problems_.push_back(std::move(text));
  }
  void queue(Peer& p, const Bytes& frame) {
    if (p.sent == p.out.size()) {
      p.out.clear();
      p.sent = 0;
    }
    p.out.insert(p.out.end(), frame.begin(), frame.end());
  }
  Clock::duration session_period() {
    return std::chrono::milliseconds(8000 + static_cast<int>(rng_() % 1000));
  }
  void start(Peer& p, bool shield) {
    p = Peer{};
    p.kind = shield ? Kind::shield : Kind::holder;
    p.conn = shield ? Conn::begin(port_, {.receive = 2048, .segment = 536}, from_)
                    : Conn::begin(port_, {}, from_);
    ++started_;
    if (!p.conn) {
      problem("a connection of the crowd could not be started");
      return;
    }
    queue(p, request_frame(p.next_id++, NewSession{}));
    const auto now = Clock::now();
    p.next_junk = now + 2s;
    p.next_session = now + session_period();
  }
  // The shield's requests after its challenge, ending on the over-size header.
  void shield(Peer& p, const ReplyFrame& frame) {
    auto reply = decode<Reply>(frame.payload);
    const auto* challenge = reply ? response_as<SessionChallenge>(*reply) : nullptr;
    auto proof = challenge != nullptr ? solve(challenge->challenge) : std::nullopt;
    if (!proof) {
      problem("a shield's new_session got " + (reply ? describe(*reply) : "garbage"));
      return;
    }
    for (int i = 0; i < kShieldProofs; ++i) {
      queue(p, request_frame(p.next_id++, SubmitProof{challenge->session, *proof}));
    }
    queue(p, frame_header(p.next_id++, MAX_PAYLOAD_SIZE + 1));
    queue(p, Bytes(4096, 0x5a));
    p.shielding = true;
    ++shielded_;
  }
  std::size_t waiting() const {
    return static_cast<std::size_t>(std::count_if(peers_.begin(), peers_.end(), [](const Peer& p) {
      return p.kind == Kind::holder && p.conn && !p.answered;
    }));
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    while (!stop_) {
      const auto now = Clock::now();
      while (waiting() < reserve_) start(peers_.emplace_back(), false);
      fds.clear();
      which.clear();
      for (std::size_t i = 0; i < peers_.size(); ++i) {
        Peer& p = peers_[i];
        if (!p.conn) continue;
        if (p.kind == Kind::holder && p.answered) {
          if (now >= p.next_junk) {
            queue(p, frame_bytes(p.next_id++, Bytes{0xff, 0xff, 0xff, 0xff}));
            p.next_junk = now + 2s;
          }
          if (now >= p.next_session) {
            queue(p, request_frame(p.next_id++, NewSession{}));
            p.next_session = now + session_period();
          }
        }
        const bool unsent = p.sent < p.out.size();
        const short events = p.shielding ? POLLRDHUP : POLLIN;
        fds.push_back({p.conn->fd(), static_cast<short>(events | (unsent ? POLLOUT : 0)), 0});
        which.push_back(i);
      }
      ::poll(fds.data(), fds.size(), 50);
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        Peer& p = peers_[which[k]];
        bool open = (fds[k].revents & (POLLERR | POLLHUP | POLLRDHUP)) == 0;
        if (open && p.sent < p.out.size()) {
          const long m = p.conn->send_some(std::span(p.out).subspan(p.sent));
          if (m < 0) open = false;
          else {
            p.sent += static_cast<std::size_t>(m);
            bytes_ += static_cast<std::uint64_t>(m);
          }
        }
        if (!p.shielding && (fds[k].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
          open = drain(*p.conn, p.inbox) && open;
          while (auto frame = take_frame(p.inbox)) {
            if (!p.answered) ++answered_;
            p.answered = true;
            if (p.kind == Kind::shield) {
              shield(p, *frame);
              break;
            }
          }
        }
        if (!open) {
          const bool was_shield = p.kind == Kind::shield;
          p.conn.reset();
          if (churn_.closed()) start(p, was_shield);
        }
      }
    }
  }

  std::uint16_t port_;
  std::string_view from_;
  std::size_t reserve_;
  int shields_;
  Churn churn_;
  std::mt19937_64 rng_;
  std::deque<Peer> peers_;  // grows while the thread runs; references stay
  std::size_t started_ = 0;
  std::size_t answered_ = 0;
  std::size_t shielded_ = 0;
  std::uint64_t bytes_ = 0;
  std::vector<std::string> problems_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it uses the members above
};

// Holds `crowd` against the verifier's descriptor limit lowered to
// `hold_nofile`, with honest authentications one after another from the
// time it has filled the verifier's table; each must succeed within the
// honest bound.
std::string hold_against_limit(Context& ctx, int holders, int reserve, int shields,
                               std::string_view from, const std::string& what) {
  const Settings& s = ctx.settings;
  const std::uint64_t own_limit = lower_descriptor_limit(ctx, s.hold_nofile);
  const auto started = Clock::now();
  std::string crowd_summary;
  std::string honest_summary;
  {
    HoldingCrowd crowd(ctx, holders, reserve, shields, from, s.hold_nofile);
    HonestSequence honest(ctx, started + 1500ms, started + s.hold_time);
    while (!honest.done() && ctx.verifier.alive()) std::this_thread::sleep_for(50ms);
    honest.stop();
    crowd.stop();
    honest_summary = honest.judge(ctx, 2);
    crowd_summary = crowd.judge(ctx, what);
  }
  const double held = seconds_since(started);
  ctx.verifier.set_descriptor_limit(own_limit);
  expect_serving(ctx, "after " + what);
  return what + " from " + std::string(from) + " held for " + std::to_string(held).substr(0, 4) +
         " s with the verifier's descriptor limit at " + std::to_string(s.hold_nofile) + ": " +
         crowd_summary + "; " + honest_summary;
}

std::string shields_attack(Context& ctx) {
  const Settings& s = ctx.settings;
  if (s.shields == 0) return "none asked for";
  // Ending connections with replies unread must give way like any other,
  // however many of them there are; the fillers beside them hold sessions
  // as the session holders do, with no reserve.
  return hold_against_limit(ctx, s.fillers, 0, s.shields, kHonestAddress,
                            std::to_string(s.shields) + " shields and " +
                                std::to_string(s.fillers) + " session holders");
}

std::string holders_attack(Context& ctx, std::string_view from) {
  const Settings& s = ctx.settings;
  if (s.holders == 0) return "none asked for";
  // A place is held by proofs: connections that show none give way.
  return hold_against_limit(ctx, s.holders, s.reserve, 0, from,
                            std::to_string(s.holders) + " session holders and a reserve of " +
                                std::to_string(s.reserve));
}

// ---- Connections closed in the middle of a reply ----------------------------

std::string close_mid_reply_attack(Context& ctx) {
  int cut = 0;
  for (int i = 0; i < 12; ++i) {
    auto conn = connect_or_note(ctx, "close mid reply");
    if (!conn) continue;
    std::uint64_t next_id = 0;
    auto session = open_session(ctx, *conn, next_id);
    if (!session) continue;
    conn->send_all(request_frame(next_id++, SubmitProof{session->id, session->proof}),
                   after(kCallLimit));
    // Part of the garbled tables, then gone.
    if (!conn->recv_exact(16 + 1000 * static_cast<std::size_t>(i + 1), after(kCallLimit))) {
      ctx.problem("no start of a reply to cut");
    }
    if (i % 2 == 0) {
      conn->reset();
    } else {
      conn->close();
    }
    ++cut;
  }
  // Several big replies asked for, the connection gone before any is read.
  for (int i = 0; i < 8; ++i) {
    auto conn = connect_or_note(ctx, "close before reply");
    if (!conn) continue;
    std::uint64_t next_id = 0;
    auto session = open_session(ctx, *conn, next_id);
    if (!session) continue;
    Bytes stream;
    for (int k = 0; k < 16; ++k) {
      Bytes f = request_frame(next_id++, SubmitProof{session->id, session->proof});
      stream.insert(stream.end(), f.begin(), f.end());
    }
    conn->send_all(stream, after(kCallLimit));
    if (i % 2 == 0) {
      conn->reset();
    } else {
      conn->close();
    }
  }
  expect_serving(ctx, "after connections closed mid reply");
  return std::to_string(cut) + " connections closed part way through a garbled-tables reply, 8 "
         "more right after asking for 16 each; verifier still serving";
}

// ---- A repeated transfer on one session -------------------------------------

std::string repeated_transfer_attack(Context& ctx) {
  auto conn = connect_or_note(ctx, "repeated transfer");
  if (!conn) return "";
  std::uint64_t next_id = 0;
  auto session = open_session(ctx, *conn, next_id);
  if (!session) return "";
  std::string why;
  auto created = call(*conn, next_id++, SubmitProof{session->id, session->proof},
                      after(kCallLimit), why);
  const auto* tables = created ? response_as<SessionCreated>(*created) : nullptr;
  if (tables == nullptr) {
    ctx.problem("submit_proof got " + (created ? describe(*created) : why));
    return "";
  }
  // One blinded value per evaluator input, as an honest client sends.
  BlindedNonces nonces;
  nonces.values.assign(tables->pub_key.messages.size(), Bytes{0x01, 0x02});
  auto first = call(*conn, next_id++, SubmitBlindedNonces{session->id, nonces},
                    after(kCallLimit), why);
  if (!first || response_as<CandidateValues>(*first) == nullptr) {
    ctx.problem("first transfer got " + (first ? describe(*first) : why));
  }
  int refused = 0;
  BlindedNonces other;
  other.values.assign(tables->pub_key.messages.size(), Bytes{0x03});
  for (const BlindedNonces* again : {&nonces, &other}) {
    auto reply = call(*conn, next_id++, SubmitBlindedNonces{session->id, *again},
                      after(kCallLimit), why);
    if (reply && is_method_refusal(*reply, Method::SubmitBlindedNonces, kTransferRepeated)) {
      ++refused;
    } else {
      ctx.problem("a repeated transfer got " + (reply ? describe(*reply) : why));
    }
  }
  return "first transfer answered; " + std::to_string(refused) +
         "/2 repeats refused with \"oblivious transfer already performed\"";
}

}  // namespace

std::vector<Attack> all_attacks() {
  return {
      {"random bytes", random_bytes_attack},
      {"over-size frames", oversize_attack},
      {"frames that stop half way", half_frame_attack},
      {"one frame a byte at a time", byte_at_a_time_attack},
      {"undecodable requests", undecodable_attack},
      {"stalled large frames", stalled_frames_attack},
      {"pipelining peers that never read", pipelining_attack},
      {"idle connections with 256 sessions", idle_sessions_attack},
      {"a peer that never reads", never_reads_attack},
      {"half-closed peers that never read", half_closed_attack, true},
      {"1,000 connections at once", mass_connections_attack},
      {"silent connections", silent_connections_attack},
      {"peers always inside a frame", frame_tricklers_attack},
      {"transfers with no proof shown", no_proof_attack, true},
      {"new_session floods", session_flood_attack, true},
      {"provers from 127.0.0.2", provers_attack, true},
      {"shields ending with replies unread", shields_attack},
      {"session holders with a reserve from 127.0.0.2",
       [](Context& ctx) { return holders_attack(ctx, kOtherAddress); }},
      {"session holders with a reserve from 127.0.0.1",
       [](Context& ctx) { return holders_attack(ctx, kHonestAddress); }},
      {"connections closed mid reply", close_mid_reply_attack},
      {"a repeated transfer on one session", repeated_transfer_attack},
  };
}

}  // namespace norvane::hostile
