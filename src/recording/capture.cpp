#include "recording/capture.h"

#include "corvane.h"
#include "session/session.h"

namespace {

// What the packets of the running recording said, written by the one thread that takes them
// (the capture thread of a file recording, the host's fetches under the session lock in memory
// mode) and read by the stop after the join.
bool packetTaken = false;
bool packetsLost = false;

// Signals the capture thread, waits for its end and closes it.
void EndCaptureThread() {
  platform::SetEvent(session.stopEvent);
  platform::Join(session.captureThread);
  platform::Close(session.captureThread);
  session.captureThread = nullptr;
}

}  // namespace

std::uint8_t SilenceByte() { return session.bitsPerSample / 8 == 1 ? 128 : 0; }

std::uint32_t RunCaptureLoop(PacketAction onPacket, PacketAction atStop) {
  const platform::ComScope com;
  if (platform::Failed(com.status())) return static_cast<std::uint32_t>(com.status());
  const platform::AudioTaskScope audioTask;
  platform::Event* const stop = session.stopEvent;
  platform::Event* const packet = session.packetEvent;
  for (;;) {
    const int woken = platform::WaitForEither(stop, packet);
    if (woken == 0) break;
    if (woken == 1) onPacket();
  }
  if (atStop != nullptr) atStop();
  return 0;
}

void NotePacketFlags(std::uint32_t flags) {
  // Windows may flag a stream's first packet: it marks the start, not a loss.
  if (packetTaken && (flags & platform::kBufferFlagDiscontinuity) != 0) packetsLost = true;
  packetTaken = true;
}

std::int32_t StartRecording(platform::ThreadRoutine routine, Priority priority) {
  packetTaken = packetsLost = false;
  if (platform::Failed(platform::CreateThread(routine, &session.captureThread))) {
    return ReleaseAfterFailure(CVR_REC_NO_THREAD);
  }
  if (priority == Priority::TimeCritical) platform::SetTimeCriticalPriority(session.captureThread);
  if (platform::Failed(platform::Start(session.audioClient))) {
    EndCaptureThread();
    return ReleaseAfterFailure(CVR_REC_NOT_STARTED);
  }
  session.state = Recording;
  return CVR_OK;
}

std::int32_t StopRecording(bool handBackPacket) {
  platform::Stop(session.audioClient);
  EndCaptureThread();
  CloseSessionEvents();
  if (handBackPacket) platform::ReleaseBuffer(session.captureClient, session.lastFrameCount);
  ReleaseSession(true);
  // A file that lacks audio outweighs packets lost before it: the host must know the file.
  if (!FinishRecordFile()) return CVR_STOP_FILE_CUT_SHORT;
  return packetsLost ? CVR_STOP_PACKETS_LOST : CVR_OK;
}
