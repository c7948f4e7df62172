#include "recording/capture.h"

#include <atomic>

#include "corvane.h"
#include "session/session.h"

namespace {

// What the packets of the running recording said, written by the one thread that takes them
// (the capture thread of a file recording, the host's fetches under the session lock in memory
// mode) and read by the stop after the join.
bool packetTaken = false;
bool packetsLost = false;
// Whether the capture thread took packets at all (it has COM): only then does the stop take
// what the stopped stream still holds. Read by the stop after the join.
bool threadGathers = false;

// Set by the host once the stream has started, read by the capture thread: before it, a move to
// a new default would replace the stream under cvr_FileRec's Start.
std::atomic<bool> streamStarted{false};

// Signals the capture thread, waits for its end and closes it.
void EndCaptureThread() {
  platform::SetEvent(session.stopEvent);
  platform::Join(session.captureThread);
  platform::Close(session.captureThread);
  session.captureThread = nullptr;
}

}  // namespace

std::uint8_t SilenceByte() { return session.bitsPerSample / 8 == 1 ? 128 : 0; }

std::uint32_t RunCaptureLoop(PacketAction onPacket) {
  const platform::ComScope com;
  if (platform::Failed(com.status())) return static_cast<std::uint32_t>(com.status());
  threadGathers = true;
  const platform::AudioTaskScope audioTask;
  platform::Event* const stop = session.stopEvent;
  platform::Event* const packet = session.packetEvent;
  for (;;) {
    const int woken = platform::WaitForEither(stop, packet);
    if (woken == 0) return 0;
    if (woken == 1) onPacket();
  }
}

bool MayFollowDefault() { return FollowsDefault() && streamStarted.load(std::memory_order_acquire); }

bool DefaultChanged() {
  const auto role = static_cast<platform::Role>(session.deviceIndex);
  return MayFollowDefault() && platform::TakeDefaultChange(session.endpointWatch, role);
}

bool FollowDefault() {
  if (session.audioClient != nullptr) {
    platform::Stop(session.audioClient);
    DrainStoppedFileRecording();
  }
  ReleaseSessionStream();
  const auto role = static_cast<platform::Role>(session.deviceIndex);
  bool opened = !platform::Failed(platform::GetDefaultCaptureEndpoint(session.deviceEnumerator, role, &session.device)) &&
                OpenSessionStream() == CVR_OK;
  if (opened) {
    AllowFileBatches();
    opened = !platform::Failed(platform::Start(session.audioClient));
  }
  if (!opened) {
    ReleaseSessionStream();
    return false;
  }
  // The new stream's first packet may be flagged: it marks its start, not a loss.
  packetTaken = false;
  return true;
}

void NotePacketFlags(std::uint32_t flags) {
  // Windows may flag a stream's first packet: it marks the start, not a loss.
  if (packetTaken && (flags & platform::kBufferFlagDiscontinuity) != 0) packetsLost = true;
  packetTaken = true;
}

std::int32_t StartRecording(platform::ThreadRoutine routine, Priority priority) {
  packetTaken = packetsLost = threadGathers = false;
  streamStarted.store(false, std::memory_order_relaxed);
  if (platform::Failed(platform::CreateThread(routine, &session.captureThread))) {
    return ReleaseAfterFailure(CVR_REC_NO_THREAD);
  }
  if (priority == Priority::TimeCritical) platform::SetTimeCriticalPriority(session.captureThread);
  if (platform::Failed(platform::Start(session.audioClient))) {
    EndCaptureThread();
    return ReleaseAfterFailure(CVR_REC_NOT_STARTED);
  }
  streamStarted.store(true, std::memory_order_release);
  session.state = Recording;
  return CVR_OK;
}

std::int32_t StopRecording(bool handBackPacket) {
  // The capture thread ends first: it may be moving the stream to a new default right now. What
  // it leaves is stopped then; a move that failed left no stream.
  EndCaptureThread();
  if (session.audioClient != nullptr) platform::Stop(session.audioClient);
  if (threadGathers) DrainStoppedFileRecording();
  if (handBackPacket && session.captureClient != nullptr) {
    platform::ReleaseBuffer(session.captureClient, session.lastFrameCount);
  }
  // The stream and the watch set packetEvent until they are released.
  ReleaseSession(true);
  CloseSessionEvents();
  // A file that lacks audio outweighs packets lost before it: the host must know the file.
  if (!FinishRecordFile()) return CVR_STOP_FILE_CUT_SHORT;
  return packetsLost ? CVR_STOP_PACKETS_LOST : CVR_OK;
}
