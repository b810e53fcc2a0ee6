#include "hostile/attacks.h"

#include "protocol/codec.h"
#include "rpc/framing.h"
#include "service/auth_service.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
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
    // A slow (sanitizer) verifier may take longer than a session's lifetime
    // to make 256: the first ones are purged and the 257th is served then.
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

  // Honest authentications one after another while they are held. A run is
  // stopped at twice the bound, so that a late one still shows how late.
  const auto started = Clock::now();
  const auto end = started + s.silent_time;
  Stats honest;
  std::size_t late = 0;  // succeeded, but after the bound
  std::atomic<bool> honest_done{false};
  std::atomic<bool> give_up{false};
  std::thread runner([&, address = ctx.verifier.address()] {
    while (Clock::now() < end && !give_up) {
      AuthRun run = run_auth(s.auth_binary, s.netlist, s.secret, address, 2 * kSilentAuthLimit);
      if (run.ok && run.latency > kSilentAuthLimit) ++late;
      honest.add(run);
    }
    honest_done = true;
  });

  // Held until the last honest run has ended. A connection gives way only
  // after it has been quiet for a tenth of a second at least, so the
  // verifier closes at most about ten times its descriptor limit a second:
  // closing twice as many is a fault, and replacing no more then bounds what
  // the hold opens.
  auto too_many = [&](std::size_t count) {
    return static_cast<double>(count) >
           20 * static_cast<double>(s.silent_nofile) * std::max(1.0, seconds_since(started));
  };
  std::size_t closed = 0;
  std::size_t replaced = 0;
  bool churned = false;
  std::size_t unexpected_bytes = 0;
  std::vector<pollfd> fds;
  while (!honest_done) {
    if (!ctx.verifier.alive()) {
      give_up = true;
      break;
    }
    fds.clear();
    for (auto& c : conns) fds.push_back({c ? c->fd() : -1, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 100);
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0 || !conns[k]->wait_closed(Clock::now(), &unexpected_bytes)) {
        continue;
      }
      conns[k].reset();
      ++closed;
      churned = churned || too_many(closed);
      if (!churned) {
        conns[k] = start();
        ++replaced;
      }
    }
  }
  runner.join();
  const double held = seconds_since(started);
  conns.clear();
  ctx.verifier.set_descriptor_limit(own_limit);

  for (const auto& f : honest.failures) ctx.problem("honest authentication failed: " + f);
  if (honest.failed > honest.failures.size()) {
    ctx.problem(std::to_string(honest.failed - honest.failures.size()) +
                " more honest authentications failed");
  }
  if (late > 0) {
    ctx.problem(std::to_string(late) + " honest authentications succeeded only after more than " +
                std::to_string(kSilentAuthLimit / 1s) + " s, the slowest after " +
                ms_text(honest.max()) + " ms");
  }
  if (churned) {
    ctx.problem("the verifier closed silent connections faster than twenty times its descriptor "
                "limit a second: " + std::to_string(replaced) + " were replaced, no more");
  }
  if (unstarted > 0) {
    ctx.problem(std::to_string(unstarted) + " silent connections could not be started");
  }
  if (unexpected_bytes > 0) {
    ctx.problem("the verifier sent " + std::to_string(unexpected_bytes) +
                " bytes on silent connections");
  }
  expect_serving(ctx, "after silent connections");
  return std::to_string(n) + " silent connections held for " + std::to_string(held).substr(0, 4) +
         " s with the verifier's descriptor limit at " + std::to_string(s.silent_nofile) +
         "; the verifier closed " + std::to_string(closed) + " of them" +
         (closed == 0 ? ""
          : churned   ? ", " + std::to_string(replaced) + " replaced"
                      : ", each replaced at once") +
         "; honest authentications one after another meanwhile (bound " +
         std::to_string(kSilentAuthLimit / 1s) + " s): " + honest.summary();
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
      {"1,000 connections at once", mass_connections_attack},
      {"silent connections", silent_connections_attack},
      {"connections closed mid reply", close_mid_reply_attack},
      {"a repeated transfer on one session", repeated_transfer_attack},
  };
}

}  // namespace norvane::hostile
