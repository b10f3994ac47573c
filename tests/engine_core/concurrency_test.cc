// The shared objects of the core used from several threads at once, as the workers do. Run
// under the thread sanitizer these show the locking; in any build they check the results.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/noise/noise_protocol.h"
#include "engine/noise/transport.h"
#include "engine/ratelimiter/ratelimiter.h"
#include "fakes.h"

namespace vx::engine {
namespace {

// Four threads share one Keypair whose send and receive keys are equal, so every datagram a worker
// seals it can open again. fetch_add gives each datagram a distinct nonce.
TEST(Concurrency, OneKeypairSealedAndOpenedByManyWorkers) {
  Keypair kp;
  std::array<uint8_t, 32> k{};
  k[7] = 7;
  kp.send.setKey(k);
  kp.receive.setKey(k);
  Obfuscation obf;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 200; i++) {
        // After opening, buf[16] becomes the first plaintext byte, so (*plain)[0] == w shows that
        // each worker got its own data back.
        std::array<uint8_t, 256> buf{};
        buf[16] = static_cast<uint8_t>(w);
        uint64_t counter = kp.sendNonce.fetch_add(1);
        // Seals 100 bytes plus 12 bytes of padding with no prefix, so the opened plaintext is 112
        // bytes.
        auto n = sealTransportDatagram(obf, buf, 0, 100, 12, kp, counter);
        auto plain = n.ok() ? openTransportMessage(kp, std::span<uint8_t>(buf.data(), *n))
                            : std::nullopt;
        if (!plain || plain->size() != 112 || (*plain)[0] != w) failures++;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 workers times 200 datagrams is 800 fetch_adds, so the final counter shows that no increment
  // was lost.
  EXPECT_EQ(kp.sendNonce.load(), 800u);
}

TEST(Concurrency, NextIsPromotedExactlyOnce) {
  testing::FakeDevice a, b;
  auto bOnA = a.addPeer(b);
  auto aOnB = b.addPeer(a);
  auto init = createMessageInitiation(a, bOnA).value();
  ASSERT_EQ(consumeMessageInitiation(b, init), aOnB);
  ASSERT_TRUE(createMessageResponse(b, aOnB).ok());
  ASSERT_FALSE(beginSymmetricSession(b, *aOnB));
  // After b answers, b's new keypair waits in next until a packet arrives on it.
  Keypair* next = aOnB->kps.next.get();
  std::atomic<int> promoted{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < 4; i++) {
    receivers.emplace_back([&] {
      // Only the call that moves next to current returns true, so 400 calls from four threads must
      // add up to exactly one.
      for (int j = 0; j < 100; j++) promoted += receivedWithKeypair(b.table, aOnB->kps, next);
    });
  }
  for (auto& t : receivers) t.join();
  EXPECT_EQ(promoted.load(), 1);
  EXPECT_EQ(aOnB->kps.currentKeypair().get(), next);
}

TEST(Concurrency, RatelimiterUnderParallelSourcesAndCleaning) {
  ManualClock clock;
  Ratelimiter rl(clock);
  rl.init();
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        // Each thread cycles through 8 addresses of its own, which gives 4 times 8 = 32 sources.
        std::array<uint8_t, 4> ip{10, 0, static_cast<uint8_t>(t), static_cast<uint8_t>(i % 8)};
        allowed += rl.allow(ip);
        // cleanOnce runs while other threads call allow, so cleaning is exercised against entries
        // that are in use.
        if (i % 50 == 0) rl.cleanOnce();
      }
    });
  }
  for (auto& t : threads) t.join();
  // 32 sources at one clock reading: four packets each.
  EXPECT_EQ(allowed.load(), 32 * 4);
  rl.close();
}

}  // namespace
}  // namespace vx::engine
