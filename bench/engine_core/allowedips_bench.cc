// Longest-prefix lookups in a table of 10 000 prefixes spread over 100 peers.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/allowedips/allowed_ips.h"

namespace {

// An empty subclass so the benchmark can own distinct peers; the table keeps raw pointers and,
// declared later, is destroyed first.
struct Peer : vx::engine::AllowedIpsPeer {};

// Advances the seed in place, wrapping modulo 2^32, so a given seed always yields the same table
// and probes.
uint32_t lcg(uint32_t& x) { return x = x * 1664525u + 1013904223u; }

// Big-endian split: 0x0A000001 becomes {10, 0, 0, 1}.
std::array<uint8_t, 4> bytesOf(uint32_t a) {
  return {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
}

void BM_LookupV4(benchmark::State& st) {
  std::vector<std::unique_ptr<Peer>> peers(100);
  for (auto& p : peers) p = std::make_unique<Peer>();
  vx::engine::AllowedIPs table;
  uint32_t x = 7;
  for (int i = 0; i < 10000; i++) {
    uint32_t addr = lcg(x);
    // Prefix lengths 8 to 32: 8 plus a remainder in 0..24.
    uint8_t cidr = static_cast<uint8_t>(8 + lcg(x) % 25);
    table.insert(vx::engine::IpPrefix::v4(bytesOf(addr), cidr), peers[i % peers.size()].get());
  }
  std::vector<std::array<uint8_t, 4>> probes(4096);
  for (auto& p : probes) p = bytesOf(lcg(x));
  size_t i = 0, hits = 0;
  for (auto _ : st) {
    // Masking with 4095 cycles through the 4096 probes; hits is read after the loop so the lookups
    // stay.
    hits += table.lookup(probes[i++ & 4095]) != nullptr;
  }
  benchmark::DoNotOptimize(hits);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_LookupV4);

void BM_LookupV6(benchmark::State& st) {
  std::vector<std::unique_ptr<Peer>> peers(100);
  for (auto& p : peers) p = std::make_unique<Peer>();
  vx::engine::AllowedIPs table;
  uint32_t x = 9;
  for (int i = 0; i < 10000; i++) {
    std::array<uint8_t, 16> a{0x20, 0x01};
    for (int j = 2; j < 16; j += 4) {
      uint32_t r = lcg(x);
      // One LCG value fills four bytes; the last group, at j = 14, stops after two.
      for (int k = 0; k < 4 && j + k < 16; k++) a[j + k] = uint8_t(r >> (8 * k));
    }
    uint8_t cidr = static_cast<uint8_t>(16 + lcg(x) % 113);
    table.insert(vx::engine::IpPrefix::v6(a, cidr), peers[i % peers.size()].get());
  }
  std::vector<std::array<uint8_t, 16>> probes(4096);
  for (auto& p : probes) {
    p = {0x20, 0x01};
    for (int j = 2; j < 16; j++) p[j] = uint8_t(lcg(x) >> 24);
  }
  size_t i = 0, hits = 0;
  for (auto _ : st) {
    hits += table.lookup(probes[i++ & 4095]) != nullptr;
  }
  benchmark::DoNotOptimize(hits);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_LookupV6);

}  // namespace

BENCHMARK_MAIN();
