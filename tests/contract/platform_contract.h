// What the platform contract tests need from each platform: an endpoint that captures, and a
// way to have a packet pending. The behaviours themselves are the same source for both.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace contract {

// Before and after each behaviour. SetUp initialises COM on the calling thread and provides a
// capture endpoint; TearDown checks what the platform can check (the simulated one: that
// nothing was left alive).
void SetUp();
void TearDown();

// The position of the capture endpoint in the collection of active capture endpoints.
std::uint32_t EndpointPosition(platform::Collection* collection);

// A packet pending on the endpoint's started streams. A real endpoint delivers by itself.
void DeliverPacket();

// A path for a scratch file, in the platform's form.
std::string ScratchPath(const char* name);

}  // namespace contract
