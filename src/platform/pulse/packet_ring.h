// The packets of a stream as Core Audio hands them out, made of whatever chunks the sound server
// sends: whole device periods, queued in a buffer of the requested duration, lost when it is
// full (the next packet then says so), and a hole in the stream as a silent packet. Not
// synchronised: its stream's lock guards it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/shared_mode.h"

namespace platform {

class PacketRing {
 public:
  // `slots` packets of `periodFrames` frames each; `silence` is the byte a hole is filled with.
  void Configure(std::uint32_t periodFrames, std::uint32_t frameBytes, std::uint32_t slots, std::uint8_t silence) {
    periodFrames_ = periodFrames;
    packetBytes_ = periodFrames * frameBytes;
    slots_ = slots;
    silence_ = silence;
    // One slot more than the buffer holds: the filling one, never a queued or held packet's.
    ring_.assign(std::size_t{slots + 1} * packetBytes_, 0);
    flags_.assign(slots + 1, 0);
    head_ = queued_ = filled_ = 0;
    held_ = heard_ = lost_ = false;
  }

  std::uint32_t periodFrames() const { return periodFrames_; }
  std::uint32_t bufferFrames() const { return slots_ * periodFrames_; }
  std::uint32_t packetBytes() const { return packetBytes_; }

  // Bytes from the server (null: a hole of that size). Returns the packets it completed and
  // queued, for the packet event.
  int Take(const std::uint8_t* data, std::size_t bytes) {
    int queued = 0;
    while (bytes > 0) {
      const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, packetBytes_ - filled_));
      std::uint8_t* out = Slot(Filling()) + filled_;
      if (data != nullptr) {
        std::memcpy(out, data, piece);
        data += piece;
        heard_ = true;
      } else {
        std::memset(out, silence_, piece);
      }
      filled_ += piece;
      bytes -= piece;
      if (filled_ == packetBytes_ && Complete()) ++queued;
    }
    return queued;
  }

  // GetNextPacketSize: the frames of the next packet, 0 for none.
  std::uint32_t NextFrames() const { return queued_ != 0 ? periodFrames_ : 0; }

  // GetBuffer: the oldest packet, held until Release.
  Status Get(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags) {
    if (held_) return windows_status::kOutOfOrder;
    if (queued_ == 0) {
      *data = nullptr;
      *frames = 0;
      *flags = 0;
      return kBufferEmpty;
    }
    held_ = true;
    *data = Slot(head_);
    *frames = periodFrames_;
    *flags = flags_[head_];
    return kOk;
  }

  // ReleaseBuffer: 0 reads none of the packet, which stays for the next Get; any count but 0
  // and the packet's is refused, and the packet stays held.
  Status Release(std::uint32_t frames) {
    if (!held_) return frames == 0 ? kOk : windows_status::kOutOfOrder;
    if (frames == 0) {
      held_ = false;
      return kOk;
    }
    if (frames != periodFrames_) return windows_status::kInvalidSize;
    held_ = false;
    head_ = (head_ + 1) % (slots_ + 1);
    --queued_;
    return kOk;
  }

 private:
  std::uint32_t Filling() const { return (head_ + queued_) % (slots_ + 1); }
  std::uint8_t* Slot(std::uint32_t slot) { return ring_.data() + std::size_t{slot} * packetBytes_; }

  // Queues the filled slot; with the buffer full it is lost, and the next packet says so.
  bool Complete() {
    const std::uint32_t slot = Filling();
    const bool heard = heard_;
    filled_ = 0;
    heard_ = false;
    if (queued_ == slots_) {
      lost_ = true;
      return false;
    }
    flags_[slot] = (heard ? 0 : kBufferFlagSilent) | (lost_ ? kBufferFlagDiscontinuity : 0);
    lost_ = false;
    ++queued_;
    return true;
  }

  std::uint32_t periodFrames_ = 0;
  std::uint32_t packetBytes_ = 0;
  std::uint32_t slots_ = 0;
  std::uint8_t silence_ = 0;
  std::vector<std::uint8_t> ring_;
  std::vector<std::uint32_t> flags_;
  std::uint32_t head_ = 0;    // the oldest queued packet
  std::uint32_t queued_ = 0;  // packets queued, the held one included
  std::uint32_t filled_ = 0;  // bytes of the filling slot
  bool held_ = false;
  bool heard_ = false;  // a byte of the filling slot came from the source, not from a hole
  bool lost_ = false;   // a packet was lost since the last one queued
};

}  // namespace platform
