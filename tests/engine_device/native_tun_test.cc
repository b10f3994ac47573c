/*
 * Checks NativeTun over a fake memory adapter: MTU defaulting, wrapping of creation errors, read
 * and write offsets, drops on a full send ring, close behaviour and MTU-change events, plus
 * RateJuggler windows. Each test gets a TUN named vx0 with luid 7 from make, while the shared host
 * injects inbound packets, takes outbound ones and sets ring state.
 */
#include "engine/tun/native_tun.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/fake/memory_adapter.h"

namespace vx::engine::tun {
namespace {

using platform::fake::MemoryAdapterHost;

struct TunFixture : ::testing::Test {
  std::shared_ptr<MemoryAdapterHost> host = std::make_shared<MemoryAdapterHost>();
  std::unique_ptr<NativeTun> make(int mtu) {
    auto t = createTUNFromAdapter(platform::fake::makeMemoryAdapter(host, "vx0", 7), "vx0", mtu);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_TRUE(t.ok()) << t.error().text();
    return std::move(t.value());
  }
};

TEST_F(TunFixture, MtuDefaultsWhenNotPositive) {
  // Zero and negative MTUs fall back to 1420; a positive one is kept.
  EXPECT_EQ(make(0)->mtu().value(), 1420);
  EXPECT_EQ(make(-5)->mtu().value(), 1420);
  EXPECT_EQ(make(1280)->mtu().value(), 1280);
}

TEST_F(TunFixture, CreationErrorIsWrapped) {
  auto t = createTUNFromAdapter(Error("no driver"), "vx0", 0);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "Error creating interface: no driver");
}

TEST_F(TunFixture, ReadsAtOffsetAndWritesFromOffset) {
  auto t = make(0);
  host->inject(Bytes{0x45, 1, 2, 3});
  unsigned char buf[64] = {};
  // An 8-byte buffer read at offset 5 leaves 3 bytes, so the 4-byte packet arrives as 3.
  std::span<unsigned char> bufs[1] = {std::span(buf, 8)};
  size_t sizes[1] = {};
  auto n = t->read(bufs, sizes, 5);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 1);
  EXPECT_EQ(sizes[0], 3u);  // cut to the room behind the offset
  EXPECT_EQ(buf[5], 0x45);

  unsigned char out[20] = {9, 9, 0x60, 7};
  std::span<unsigned char> wb[1] = {std::span(out, 4)};
  // Offset 2 skips the leading 9, 9, so only bytes 2 and 3 of the span reach the host.
  ASSERT_TRUE(t->write(wb, 2).ok());
  EXPECT_EQ(host->takeWritten(std::chrono::milliseconds(100)), (Bytes{0x60, 7}));
}

TEST_F(TunFixture, FullSendRingDropsOnlyThatPacket) {
  auto t = make(0);
  host->setSendRingFull(true);
  unsigned char a[4] = {1, 2, 3, 4};
  std::span<unsigned char> wb[2] = {std::span(a, 4), std::span(a, 4)};
  // Both packets count as written and no error comes back, yet the host receives neither.
  auto n = t->write(wb, 0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 2);
  EXPECT_EQ(host->writtenCount(), 0u);
}

TEST_F(TunFixture, CloseWakesBlockedReaderAndIsIdempotent) {
  auto t = make(0);
  auto reader = std::async(std::launch::async, [&] {
    unsigned char buf[32];
    std::span<unsigned char> bufs[1] = {std::span(buf)};
    size_t sizes[1];
    return t->read(bufs, sizes, 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // close reports success as a false error; calling it a second time also returns false.
  EXPECT_FALSE(t->close());
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().wraps(errClosed()));
  EXPECT_FALSE(t->close());
  EXPECT_TRUE(host->closed());
  EXPECT_TRUE(t->events().closed());
  EXPECT_EQ(t->luid(), 0u);

  unsigned char buf[8];
  std::span<unsigned char> bufs[1] = {std::span(buf)};
  size_t sizes[1];
  EXPECT_TRUE(t->read(bufs, sizes, 0).error().wraps(errClosed()));
  EXPECT_TRUE(t->write(bufs, 0).error().wraps(errClosed()));
}

TEST_F(TunFixture, ForceMtuSignalsOnlyChanges) {
  auto t = make(1420);
  EXPECT_EQ(t->luid(), 7u);
  // Setting the current MTU queues no event; a different one queues exactly EventMTUUpdate.
  t->forceMTU(1420);
  EXPECT_FALSE(t->events().tryRecv().has_value());
  t->forceMTU(1380);
  EXPECT_EQ(t->events().tryRecv(), std::optional<int>(EventMTUUpdate));
  EXPECT_EQ(t->mtu().value(), 1380);
}

TEST(RateJuggler, ClosesWindowAfterHalfSecond) {
  RateJuggler r;
  // Times are nanoseconds. The update at 1.2 s is still inside the window opened at 1.0 s; the one
  // at 1.5 s ends it after 0.5 s with 50,000,000 + 50,000,000 bytes, which gives the per-second
  // rate checked below.
  r.update(0, 1'000'000'000);  // first call closes the empty start window
  r.update(50'000'000, 1'200'000'000);
  EXPECT_EQ(r.windowStart(), 1'000'000'000);
  r.update(50'000'000, 1'500'000'000);
  EXPECT_EQ(r.current(), 200'000'000u);  // 100 MB over 0.5 s
  EXPECT_EQ(r.windowStart(), 1'500'000'000);
}

}  // namespace
}  // namespace vx::engine::tun
