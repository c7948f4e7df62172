// The native backend's packet buffer: whatever chunks the server sends, the capture code sees
// Core Audio's packets (whole periods, lost when the buffer is full and flagged after, a hole
// as a silent packet).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/pulse/packet_ring.h"
#include "platform/shared_mode.h"

namespace {

using platform::PacketRing;
namespace status = platform::windows_status;

// 4 frames of 2 bytes a packet, 3 packets of buffer.
PacketRing Ring(std::uint8_t silence = 0) {
  PacketRing ring;
  ring.Configure(4, 2, 3, silence);
  return ring;
}

std::vector<std::uint8_t> Counting(std::size_t bytes, std::uint8_t first) {
  std::vector<std::uint8_t> data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(first + i);
  return data;
}

struct Packet {
  std::vector<std::uint8_t> bytes;
  std::uint32_t flags;
};

// Fetches and hands back the next packet.
Packet Next(PacketRing& ring) {
  std::uint8_t* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  EXPECT_EQ(ring.Get(&data, &frames, &flags), platform::kOk);
  EXPECT_EQ(frames, 4u);
  Packet packet{{data, data + 8}, flags};
  EXPECT_EQ(ring.Release(frames), platform::kOk);
  return packet;
}

TEST(PacketRingTest, ChunksOfAnySizeBecomeWholePeriodsInOrder) {
  PacketRing ring = Ring();
  EXPECT_EQ(ring.bufferFrames(), 12u);
  const std::vector<std::uint8_t> data = Counting(20, 1);
  // 3 bytes, then 13 (two packets complete), then 4 more of the third
  EXPECT_EQ(ring.Take(data.data(), 3), 0);
  EXPECT_EQ(ring.NextFrames(), 0u);
  EXPECT_EQ(ring.Take(data.data() + 3, 13), 2);
  EXPECT_EQ(ring.Take(data.data() + 16, 4), 0);
  EXPECT_EQ(ring.NextFrames(), 4u);
  EXPECT_EQ(Next(ring).bytes, Counting(8, 1));
  const Packet second = Next(ring);
  EXPECT_EQ(second.bytes, Counting(8, 9));
  EXPECT_EQ(second.flags, 0u);
  EXPECT_EQ(ring.NextFrames(), 0u) << "half a period is no packet";
}

TEST(PacketRingTest, AFullBufferLosesWhatComesAndFlagsTheNextPacket) {
  PacketRing ring = Ring();
  const std::vector<std::uint8_t> data = Counting(6 * 8, 0);
  EXPECT_EQ(ring.Take(data.data(), data.size()), 3) << "three fit, three are lost";
  for (int i = 0; i < 3; ++i) {
    const Packet packet = Next(ring);
    EXPECT_EQ(packet.bytes, Counting(8, static_cast<std::uint8_t>(8 * i)));
    EXPECT_EQ(packet.flags, 0u);
  }
  const std::vector<std::uint8_t> later = Counting(16, 100);
  EXPECT_EQ(ring.Take(later.data(), later.size()), 2);
  const Packet first = Next(ring);
  EXPECT_EQ(first.bytes, Counting(8, 100));
  EXPECT_EQ(first.flags, platform::kBufferFlagDiscontinuity);
  EXPECT_EQ(Next(ring).flags, 0u) << "only the first after the gap says so";
}

TEST(PacketRingTest, AHoleIsASilentPacketOfItsSize) {
  PacketRing ring = Ring(128);
  EXPECT_EQ(ring.Take(nullptr, 8), 1);
  const Packet hole = Next(ring);
  EXPECT_EQ(hole.flags, platform::kBufferFlagSilent);
  EXPECT_EQ(hole.bytes, std::vector<std::uint8_t>(8, 128));
  // Half hole, half sound: a packet to be heard, the hole's part as silence.
  const std::vector<std::uint8_t> data = Counting(4, 1);
  ring.Take(nullptr, 4);
  ring.Take(data.data(), 4);
  const Packet mixed = Next(ring);
  EXPECT_EQ(mixed.flags, 0u);
  EXPECT_EQ(mixed.bytes, (std::vector<std::uint8_t>{128, 128, 128, 128, 1, 2, 3, 4}));
}

TEST(PacketRingTest, AHeldPacketStaysPutWhileTheBufferFillsBehindIt) {
  PacketRing ring = Ring();
  const std::vector<std::uint8_t> data = Counting(8, 1);
  ring.Take(data.data(), 8);
  std::uint8_t* held = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  ASSERT_EQ(ring.Get(&held, &frames, &flags), platform::kOk);
  const std::vector<std::uint8_t> more = Counting(5 * 8, 50);
  ring.Take(more.data(), more.size());  // fills the other two slots, then is lost
  EXPECT_EQ(std::vector<std::uint8_t>(held, held + 8), data);

  std::uint8_t* again = nullptr;
  EXPECT_EQ(ring.Get(&again, &frames, &flags), status::kOutOfOrder);
  EXPECT_EQ(ring.Release(3), status::kInvalidSize);
  EXPECT_EQ(ring.Release(0), platform::kOk) << "0 hands back nothing";
  ASSERT_EQ(ring.Get(&again, &frames, &flags), platform::kOk);
  EXPECT_EQ(again, held);
  EXPECT_EQ(ring.Release(4), platform::kOk);
  EXPECT_EQ(ring.Release(4), status::kOutOfOrder) << "nothing is held";
}

TEST(PacketRingTest, AnEmptyBufferAnswersWithNoPacket) {
  PacketRing ring = Ring();
  std::uint8_t* data = reinterpret_cast<std::uint8_t*>(&ring);
  std::uint32_t frames = 7;
  std::uint32_t flags = 7;
  EXPECT_EQ(ring.Get(&data, &frames, &flags), platform::kBufferEmpty);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(ring.Release(0), platform::kOk);
}

}  // namespace
