// One handshake initiation created, consumed and answered, and the response consumed: the
// X25519 and BLAKE2s work of both sides per iteration.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "engine_core/fakes.h"

namespace {

using vx::engine::testing::FakeDevice;

void BM_InitiationCreateConsumeRespond(benchmark::State& st) {
  FakeDevice a, b;
  auto bOnA = a.addPeer(b);
  auto aOnB = b.addPeer(a);
  for (auto _ : st) {
    // Each initiation must be newer than the last and outside the flood window.
    a.manualClock.advance(std::chrono::milliseconds(50));
    b.manualClock.advance(std::chrono::milliseconds(50));
    auto init = vx::engine::createMessageInitiation(a, bOnA);
    if (!init.ok() || vx::engine::consumeMessageInitiation(b, *init) != aOnB) std::abort();
    auto resp = vx::engine::createMessageResponse(b, aOnB);
    if (!resp.ok() || vx::engine::consumeMessageResponse(a, *resp) != bOnA) std::abort();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_InitiationCreateConsumeRespond)->Unit(benchmark::kMicrosecond);

void BM_Mac1(benchmark::State& st) {
  vx::engine::CookieGenerator gen;
  vx::engine::NoisePublicKey k;
  gen.init(k);
  std::array<uint8_t, 148> msg{};
  for (auto _ : st) {
    gen.addMacs(msg);
    benchmark::DoNotOptimize(msg.data());
  }
}
BENCHMARK(BM_Mac1);

}  // namespace

BENCHMARK_MAIN();
