// The platform behaviours that the capture code relies on, one table, run against the simulated
// platform (natively) and against the Windows backend (under Wine). Where the two disagree, the
// simulated platform is the one to fix.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform_contract.h"

namespace {

using platform::Failed;
using platform::Status;

constexpr Status kSharingViolation = static_cast<Status>(0x80070020);  // ERROR_SHARING_VIOLATION
constexpr Status kFileNotFound = static_cast<Status>(0x80070002);      // ERROR_FILE_NOT_FOUND
constexpr Status kOutOfOrder = static_cast<Status>(0x88890007);        // AUDCLNT_E_OUT_OF_ORDER

// The stream the library opens: event driven, converted to the format asked for, a second of
// buffer, periodicity 0.
constexpr std::uint32_t kLibraryStreamFlags = platform::kStreamFlagEventCallback | platform::kStreamFlagNoPersist |
                                              platform::kStreamFlagAutoConvertPcm |
                                              platform::kStreamFlagSrcDefaultQuality;
constexpr std::int64_t kOneSecond = 10000000;

struct Handle {
  platform::File* file = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  ~Handle() {
    if (file != nullptr) platform::Close(file);
  }
};

struct EventHandle {
  platform::Event* event = nullptr;
  EventHandle() { EXPECT_FALSE(Failed(platform::CreateAutoResetEvent(&event))); }
  EventHandle(const EventHandle&) = delete;
  ~EventHandle() {
    if (event != nullptr) platform::Close(event);
  }
};

// A started shared-mode capture stream of 2/44100/16 on the contract's endpoint, with its
// packet event.
struct Stream {
  platform::Ref<platform::Enumerator> enumerator;
  platform::Ref<platform::Collection> collection;
  platform::Ref<platform::Device> device;
  platform::Ref<platform::AudioClient> client;
  platform::Ref<platform::CaptureClient> capture;
  EventHandle packet;
  bool started = false;

  Stream() {
    EXPECT_FALSE(Failed(platform::CreateEnumerator(enumerator.Put())));
    EXPECT_FALSE(Failed(platform::EnumCaptureEndpoints(enumerator.Get(), collection.Put())));
    EXPECT_FALSE(Failed(platform::Item(collection.Get(), contract::EndpointPosition(collection.Get()), device.Put())));
    EXPECT_FALSE(Failed(platform::Activate(device.Get(), client.Put())));
    std::int64_t period = 0;
    std::int64_t minimum = 0;
    EXPECT_FALSE(Failed(platform::GetDevicePeriod(client.Get(), &period, &minimum)));
    const platform::StreamFormat format{2, 44100, 176400, 4, 16, 16, 0x3};
    EXPECT_FALSE(Failed(platform::Initialize(client.Get(), kLibraryStreamFlags, kOneSecond, 0, format)));
    EXPECT_FALSE(Failed(platform::SetEventHandle(client.Get(), packet.event)));
    EXPECT_FALSE(Failed(platform::GetCaptureClient(client.Get(), capture.Put())));
    started = !Failed(platform::Start(client.Get()));
    EXPECT_TRUE(started);
  }
  Stream(const Stream&) = delete;
  ~Stream() {
    if (started) platform::Stop(client.Get());
    capture.Reset();
    client.Reset();
  }

  // Waits, woken by the packet event, until a packet is pending (events may come before data).
  bool WaitForPacket() {
    EventHandle never;
    for (int wake = 0; wake < 2000; ++wake) {
      std::uint32_t frames = 0;
      if (!Failed(platform::GetNextPacketSize(capture.Get(), &frames)) && frames != 0) return true;
      if (platform::WaitForEither(never.event, packet.event) != 1) return false;
    }
    return false;
  }
};

// ---- The behaviours ----------------------------------------------------------------------

// The record file is created with FILE_SHARE_READ: while it is being written nobody else may
// write it, nor open it with read sharing only; readers of a closed file may share it, and a
// writer may not replace it under them.
void FileSharing() {
  const std::string path = contract::ScratchPath("corvane-contract-sharing.bin");
  {
    Handle writer;
    ASSERT_EQ(platform::CreateAlwaysForReadWrite(path.c_str(), &writer.file), platform::kOk);
    std::uint32_t done = 0;
    const char bytes[10] = "123456789";
    ASSERT_EQ(platform::Write(writer.file, bytes, sizeof(bytes), &done), platform::kOk);
    EXPECT_EQ(done, sizeof(bytes));

    Handle second;
    EXPECT_EQ(platform::CreateAlwaysForReadWrite(path.c_str(), &second.file), kSharingViolation);
    Handle reader;
    EXPECT_EQ(platform::OpenExistingForRead(path.c_str(), &reader.file), kSharingViolation);
  }
  Handle first;
  Handle second;
  ASSERT_EQ(platform::OpenExistingForRead(path.c_str(), &first.file), platform::kOk);
  EXPECT_EQ(platform::OpenExistingForRead(path.c_str(), &second.file), platform::kOk);
  Handle writer;
  EXPECT_EQ(platform::CreateAlwaysForReadWrite(path.c_str(), &writer.file), kSharingViolation);
  std::uint64_t size = 0;
  EXPECT_EQ(platform::GetSize(first.file, &size), platform::kOk);
  EXPECT_EQ(size, 10u) << "a refused CREATE_ALWAYS truncated the file";
  char read[10] = {};
  std::uint32_t done = 0;
  EXPECT_EQ(platform::Read(second.file, read, sizeof(read), &done), platform::kOk);
  EXPECT_EQ(done, 10u);
  EXPECT_STREQ(read, "123456789");

  Handle missing;
  const std::string absent = contract::ScratchPath("corvane-contract-absent.bin");
  EXPECT_EQ(platform::OpenExistingForRead(absent.c_str(), &missing.file), kFileNotFound);
  EXPECT_EQ(missing.file, nullptr);
}

// The capture thread's stop and packet events: one SetEvent wakes one wait, and the event is
// clear again afterwards, so a later wait on both reports the other one.
std::atomic<int> woken{0};
platform::Event* shared = nullptr;
platform::Event* unused = nullptr;
std::uint32_t WaitOnce() {
  if (platform::WaitForEither(shared, unused) == 0) ++woken;
  return 0;
}

void AutoResetEventWakesOneWait() {
  EventHandle event;
  EventHandle other;
  EventHandle marker;
  shared = event.event;
  unused = other.event;
  woken = 0;
  platform::Thread* waiters[2] = {};
  ASSERT_EQ(platform::CreateThread(WaitOnce, &waiters[0]), platform::kOk);
  ASSERT_EQ(platform::CreateThread(WaitOnce, &waiters[1]), platform::kOk);

  ASSERT_EQ(platform::SetEvent(event.event), platform::kOk);
  while (woken.load() == 0) std::this_thread::yield();
  // A manual-reset event would still be set here (and would have woken both waiters).
  ASSERT_EQ(platform::SetEvent(marker.event), platform::kOk);
  EXPECT_EQ(platform::WaitForEither(event.event, marker.event), 1);

  ASSERT_EQ(platform::SetEvent(event.event), platform::kOk);
  for (platform::Thread* waiter : waiters) {
    platform::Join(waiter);
    platform::Close(waiter);
  }
  EXPECT_EQ(woken.load(), 2);
}

// The stop event comes first in the wait set, so that a stop wins over a pending packet.
void WaitReportsTheLowerIndexOfTwoSignalled() {
  EventHandle first;
  EventHandle second;
  ASSERT_EQ(platform::SetEvent(second.event), platform::kOk);
  ASSERT_EQ(platform::SetEvent(first.event), platform::kOk);
  EXPECT_EQ(platform::WaitForEither(first.event, second.event), 0);
  EXPECT_EQ(platform::WaitForEither(first.event, second.event), 1);
  ASSERT_EQ(platform::SetEvent(second.event), platform::kOk);
  EXPECT_EQ(platform::WaitForEither(first.event, second.event), 1);
}

// cvr_GetMemData fetches whether or not a packet is pending: an empty stream answers with a
// success code, no frames and (through the wrapper) no flags.
void GetBufferOnAnEmptyStartedStream() {
  Stream stream;
  Status status = platform::kOk;
  std::uint8_t* data = nullptr;
  std::uint32_t frames = 1;
  std::uint32_t flags = 0xFFFFFFFFu;
  // A real endpoint may deliver between the drain and the fetch; then drain again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint32_t pending = 0;
    while (!Failed(platform::GetNextPacketSize(stream.capture.Get(), &pending)) && pending != 0) {
      ASSERT_EQ(platform::GetBuffer(stream.capture.Get(), &data, &frames, &flags), platform::kOk);
      platform::ReleaseBuffer(stream.capture.Get(), frames);
    }
    frames = 1;
    flags = 0xFFFFFFFFu;
    status = platform::GetBuffer(stream.capture.Get(), &data, &frames, &flags);
    if (status == platform::kBufferEmpty) break;
    ASSERT_EQ(status, platform::kOk);
    platform::ReleaseBuffer(stream.capture.Get(), frames);
  }
  ASSERT_EQ(status, platform::kBufferEmpty);
  EXPECT_FALSE(Failed(status));
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(flags, 0u);
}

// A host that fetches twice without handing back is refused by the platform, not by the library.
void SecondGetBufferWithoutReleaseFails() {
  Stream stream;
  contract::DeliverPacket();
  ASSERT_TRUE(stream.WaitForPacket());
  std::uint8_t* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  ASSERT_EQ(platform::GetBuffer(stream.capture.Get(), &data, &frames, &flags), platform::kOk);
  EXPECT_NE(frames, 0u);
  EXPECT_NE(data, nullptr);
  std::uint8_t* again = nullptr;
  std::uint32_t againFrames = 0;
  EXPECT_EQ(platform::GetBuffer(stream.capture.Get(), &again, &againFrames, &flags), kOutOfOrder);
  EXPECT_EQ(platform::ReleaseBuffer(stream.capture.Get(), frames), platform::kOk);
}

// Endpoint names become ANSI text: measured first, then converted; a buffer too small gives 0.
void WideToAnsiMeasuresAndRefusesASmallBuffer() {
  const char16_t name[] = u"Mikrofon K\u00fcche";
  const char expected[] =
      "Mikrofon K\xfc"
      "che";
  EXPECT_EQ(platform::WideToAnsi(name, -1, nullptr, 0), 15);
  EXPECT_EQ(platform::WideToAnsi(name, 14, nullptr, 0), 14);
  char exact[15];
  std::memset(exact, '#', sizeof(exact));
  EXPECT_EQ(platform::WideToAnsi(name, -1, exact, sizeof(exact)), 15);
  EXPECT_STREQ(exact, expected);
  char small[14];
  EXPECT_EQ(platform::WideToAnsi(name, -1, small, sizeof(small)), 0);
  char unterminated[14];
  EXPECT_EQ(platform::WideToAnsi(name, 14, unterminated, sizeof(unterminated)), 14);
  EXPECT_EQ(std::string(unterminated, 14), expected);
  char foreign[4] = {};
  EXPECT_EQ(platform::WideToAnsi(u"\u3042", -1, foreign, sizeof(foreign)), 2);
  EXPECT_STREQ(foreign, "?");
}

struct Behaviour {
  const char* name;
  void (*run)();
};
void PrintTo(const Behaviour& behaviour, std::ostream* out) { *out << behaviour.name; }

const Behaviour kBehaviours[] = {
    {"FileSharing", FileSharing},
    {"AutoResetEventWakesOneWait", AutoResetEventWakesOneWait},
    {"WaitReportsTheLowerIndexOfTwoSignalled", WaitReportsTheLowerIndexOfTwoSignalled},
    {"GetBufferOnAnEmptyStartedStream", GetBufferOnAnEmptyStartedStream},
    {"SecondGetBufferWithoutReleaseFails", SecondGetBufferWithoutReleaseFails},
    {"WideToAnsiMeasuresAndRefusesASmallBuffer", WideToAnsiMeasuresAndRefusesASmallBuffer},
};

class PlatformContract : public ::testing::TestWithParam<Behaviour> {
 protected:
  void SetUp() override { contract::SetUp(); }
  void TearDown() override { contract::TearDown(); }
};

TEST_P(PlatformContract, Holds) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Behaviours, PlatformContract, ::testing::ValuesIn(kBehaviours),
                         [](const ::testing::TestParamInfo<Behaviour>& info) { return std::string(info.param.name); });

}  // namespace
