// The platform contract on Windows (under Wine, the audio fixture's PulseAudio server): the
// monitor of the fixture's tone sink is the endpoint, and it delivers packets by itself.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform_contract.h"

namespace contract {

void SetUp() { ASSERT_FALSE(platform::Failed(platform::InitializeComMultithreaded())); }

void TearDown() {}

std::uint32_t EndpointPosition(platform::Collection* collection) {
  std::uint32_t count = 0;
  EXPECT_FALSE(platform::Failed(platform::GetCount(collection, &count)));
  for (std::uint32_t i = 0; i < count; ++i) {
    platform::Ref<platform::Device> device;
    platform::Ref<platform::PropertyStore> store;
    if (platform::Failed(platform::Item(collection, i, device.Put()))) continue;
    if (platform::Failed(platform::OpenPropertyStore(device.Get(), store.Put()))) continue;
    platform::PropertyValue value;
    const bool named = !platform::Failed(platform::GetFriendlyName(store.Get(), &value));
    const char16_t* name = named ? platform::WideStringOf(value) : nullptr;
    const bool found = name != nullptr && std::u16string(name) == u"Monitor of Tone";
    platform::Clear(&value);
    if (found) return i;
  }
  ADD_FAILURE() << "the fixture's tone monitor is not an endpoint";
  return count;
}

void DeliverPacket() {}

bool HoldsToWindows() {
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") == nullptr;
}

void Overrun(std::uint32_t bufferFrames) { Sleep(static_cast<DWORD>(3000ull * bufferFrames / 44100)); }

void AwaitEndedThreads() {}

// Unloading a PulseAudio source is the fixture's to do (system.DeviceRemoval).
bool RemoveEndpoint() { return false; }

std::string ScratchPath(const char* name) {
  char directory[MAX_PATH];
  GetTempPathA(MAX_PATH, directory);
  return std::string(directory) + name;
}

}  // namespace contract
