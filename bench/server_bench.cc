// What choosing who gives way for a new connection costs with a full
// descriptor table: 20,000 connections, most of them from one address.
#include "rpc/server_state.h"

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include <memory>
#include <vector>

namespace norvane {
namespace {

using namespace std::chrono_literals;

struct Fake : rpc_detail::SweptConnection {
  ConnectionView state;
  void sweep(ServerClock::time_point) override {}
  void take_turn() override {}
  void give_way_for_descriptor() override {}
  void shut() override {}
  ConnectionView view() const override { return state; }
  bool heard_unread(ServerClock::time_point) override { return false; }
  std::shared_ptr<SweptConnection> pin_for_turn() override { return nullptr; }
};

// 19,000 connections from 127.0.0.2, a third of them with lapsed claims,
// and 1,000 working ones from 127.0.0.1; `victims` chosen per run.
void DescriptorVictimsAt20000(benchmark::State& state) {
  asio::io_context io;
  rpc_detail::ServerState server(io.get_executor(), RpcServerOptions{});
  const ServerClock::time_point now{std::chrono::hours(1)};
  std::vector<std::unique_ptr<Fake>> all;
  for (int i = 0; i < 20'000; ++i) {
    auto c = std::make_unique<Fake>();
    c->state.accepted = now - 8s;
    c->state.last_activity = now - 10ms;
    c->state.first_heard = now - 8s;
    if (i % 3 != 0 || i >= 19'000) c->state.last_proof = now - 1s;
    rpc_detail::PeerKey key;
    key.family = 4;
    key.bytes = {127, 0, 0, static_cast<std::uint8_t>(i < 19'000 ? 2 : 1)};
    server.enroll(*c, key);
    all.push_back(std::move(c));
  }
  const auto victims = static_cast<int>(state.range(0));
  for (auto _ : state) {
    rpc_detail::DescriptorVictims chosen(server, now);
    for (int i = 0; i < victims; ++i) benchmark::DoNotOptimize(chosen.next());
  }
  for (auto& c : all) server.withdraw(*c);
}
BENCHMARK(DescriptorVictimsAt20000)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvane
