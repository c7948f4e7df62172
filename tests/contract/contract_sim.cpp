// The platform contract on the simulated platform: one endpoint added by the test.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/sim/sim_control.h"
#include "platform_contract.h"

namespace contract {
namespace {
int endpoint = -1;
}  // namespace

void SetUp() {
  sim::Reset();
  sim::SetApartment(sim::Apartment::Multithreaded);
  endpoint = sim::AddEndpoint({});
}

void TearDown() {
  const sim::Live live = sim::LiveObjects();
  EXPECT_TRUE(live == sim::Live{}) << "objects left alive";
  sim::SetApartment(sim::Apartment::None);
}

std::uint32_t EndpointPosition(platform::Collection*) { return static_cast<std::uint32_t>(endpoint); }

void DeliverPacket() { sim::DeliverPacket(endpoint, 480, 0x11); }

std::string ScratchPath(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

}  // namespace contract
