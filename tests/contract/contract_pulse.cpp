// The platform contract on the PulseAudio backend, against the audio fixture's server: the
// monitor of the fixture's tone sink is the endpoint, and it delivers packets by itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform_contract.h"
#include "scratch.h"

namespace contract {

void SetUp() { ASSERT_FALSE(platform::Failed(platform::InitializeComMultithreaded())); }

void TearDown() { platform::UninitializeCom(); }

std::uint32_t EndpointPosition(platform::Collection* collection) {
  return PositionOfNamed(collection, u"Monitor of Tone");
}

void DeliverPacket() {}

// The ANSI code page is UTF-8.
unsigned KnownToDiffer() { return kPulseAudio; }
const char* PlatformName() { return "PulseAudio"; }

void Overrun(std::uint32_t bufferFrames) {
  std::this_thread::sleep_for(std::chrono::milliseconds(3000ull * bufferFrames / 44100));
}

void AwaitEndedThreads() {}

// Unloading a source is the fixture's to do (the native system tests do it).
bool RemoveEndpoint() { return false; }

std::string ScratchPath(const char* name) { return scratch::Path(name); }

bool HardLink(const std::string& path, const std::string& link) { return ::link(path.c_str(), link.c_str()) == 0; }

}  // namespace contract
