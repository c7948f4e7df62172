// The simulated platform of the native build: a deterministic stand-in for Windows that a
// test sets up, makes fail at any step, and audits for anything left alive.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/platform.h"
#include "platform/sim/sim_control.h"

namespace platform {

// The simulated objects behind the opaque handles; each obtained reference is its own
// allocation, so a double release or a use after release shows under the sanitizers.
struct Enumerator {};
struct Collection {
  std::vector<int> endpoints;  // a snapshot, in the system's order
};
struct Device {
  int endpoint;
};
struct PropertyStore {
  int endpoint;
};
struct Packet {
  std::vector<std::uint8_t> data;
  std::uint32_t frames;
  std::uint32_t flags;
  const std::uint8_t* view = nullptr;  // the data when they are not the packet's own
};
struct AudioClient {
  int endpoint = -1;
  bool initialized = false;
  bool started = false;
  std::uint32_t frameBytes = 0;
  std::uint32_t bufferFrames = 0;
  Event* packetEvent = nullptr;
  std::deque<Packet> packets;
  std::deque<std::vector<std::uint8_t>> sharedData;  // of packets queued in bulk
  bool held = false;
};
struct CaptureClient {
  AudioClient* stream;  // the stream it serves; released before it, as the session does
};
struct Event {
  bool signalled = false;
};
struct Thread {
  std::thread thread;
  bool timeCritical = false;
};
struct File {
  int fd;
  dev_t device;
  ino_t inode;
  bool writable;
};

}  // namespace platform

namespace sim {
namespace {

using platform::kOk;
using platform::Status;

struct Rule {
  Status status = 0;
  int from = 0;
  int times = 0;
  bool returnObject = false;
  bool armed = false;
  std::optional<std::uint32_t> writtenBefore;  // WriteFile only: bytes written before failing
};

struct State {
  std::vector<Endpoint> endpoints;
  std::array<int, 3> defaults{-1, -1, -1};
  std::array<Rule, static_cast<std::size_t>(Op::Count_)> rules{};
  std::array<int, static_cast<std::size_t>(Op::Count_)> calls{};
  Live live;
  CodePage codePage = CodePage::SingleByte;
  std::string locale;
  std::optional<Initialization> lastInitialization;
  std::vector<platform::AudioClient*> streams;
  std::vector<PostedMessage> posted;
  std::vector<platform::File*> openFiles;
  int audioTaskJoins = 0;
  int timeCriticalThreads = 0;
  int comUninitializations = 0;
  std::vector<std::string> releases;
};

std::mutex mutex;
std::condition_variable eventChanged;  // every event shares it; waits are rare and short
State state;
thread_local Apartment apartment = Apartment::None;

// A page that faults when read: the data of packets too large to exist.
std::uint8_t* UnreadablePage() {
  static void* const page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<std::uint8_t*>(page);
}

// Counts the call and tells whether it is to fail, and how.
const Rule* Injected(Op op) {
  const auto index = static_cast<std::size_t>(op);
  const int call = ++state.calls[index];
  const Rule& rule = state.rules[index];
  if (!rule.armed || call < rule.from) return nullptr;
  if (rule.times != 0 && call >= rule.from + rule.times) return nullptr;
  return &rule;
}

// Runs one operation that produces an object: an injected failure may still hand it out.
template <class T, class Make>
Status Produce(Op op, T** out, int& liveCount, Make make) {
  std::lock_guard lock(mutex);
  *out = nullptr;
  const Rule* rule = Injected(op);
  if (rule != nullptr && !rule->returnObject) return rule->status;
  Status status = kOk;
  T* object = make(status);
  if (object != nullptr) {
    ++liveCount;
    *out = object;
  }
  return rule != nullptr ? rule->status : status;
}

Status Simple(Op op) {
  const Rule* rule = Injected(op);
  return rule != nullptr ? rule->status : kOk;
}

template <class T>
void Destroy(T* object, int& liveCount, const char* kind) {
  std::lock_guard lock(mutex);
  --liveCount;
  state.releases.emplace_back(kind);
  delete object;
}

bool DefaultAccepts(const platform::StreamFormat& format) {
  const bool channels = format.channels == 1 || format.channels == 2;
  const bool bits = format.bitsPerSample == 8 || format.bitsPerSample == 16 || format.bitsPerSample == 24 ||
                    format.bitsPerSample == 32;
  return channels && bits && format.samplesPerSec > 0;
}

Status ErrnoStatus(int error) {
  switch (error) {
    case ENOENT:
      return static_cast<Status>(0x80070002);  // file not found
    case ENOTDIR:
      return static_cast<Status>(0x80070003);  // path not found
    case EACCES:
    case EISDIR:
      return static_cast<Status>(0x80070005);  // access denied
    default:
      return kFail;
  }
}

}  // namespace

void Reset() {
  std::lock_guard lock(mutex);
  state = State{};
}

int AddEndpoint(Endpoint endpoint) {
  std::lock_guard lock(mutex);
  if (!endpoint.accepts) endpoint.accepts = DefaultAccepts;
  state.endpoints.push_back(std::move(endpoint));
  return static_cast<int>(state.endpoints.size()) - 1;
}

void SetActive(int endpointId, bool active) {
  std::lock_guard lock(mutex);
  state.endpoints.at(static_cast<std::size_t>(endpointId)).active = active;
}

void SetDefault(platform::Role role, int endpointId) {
  std::lock_guard lock(mutex);
  state.defaults[static_cast<std::size_t>(role)] = endpointId;
}

void Fail(Op op, Status status, int fromCall, int times, bool returnObject) {
  std::lock_guard lock(mutex);
  const auto index = static_cast<std::size_t>(op);
  state.rules[index] = Rule{status, state.calls[index] + fromCall, times, returnObject, true, std::nullopt};
}

void ShortWrites(std::uint32_t bytes, int fromCall, int times) {
  std::lock_guard lock(mutex);
  const auto index = static_cast<std::size_t>(Op::WriteFile);
  state.rules[index] = Rule{kDiskFull, state.calls[index] + fromCall, times, false, true, bytes};
}

int Calls(Op op) {
  std::lock_guard lock(mutex);
  return state.calls[static_cast<std::size_t>(op)];
}

Live LiveObjects() {
  std::lock_guard lock(mutex);
  return state.live;
}

void SetApartment(Apartment value) { apartment = value; }
Apartment CurrentApartment() { return apartment; }

void SetCodePage(CodePage codePage) {
  std::lock_guard lock(mutex);
  state.codePage = codePage;
}

std::string OwnRuntimeLocale() {
  std::lock_guard lock(mutex);
  return state.locale;
}

std::optional<Initialization> LastInitialization() {
  std::lock_guard lock(mutex);
  return state.lastInitialization;
}

namespace {

// Queues packets on every started stream of the endpoint and sets its packet event.
template <class Make>
void Queue(int endpointId, Make make) {
  std::lock_guard lock(mutex);
  for (platform::AudioClient* stream : state.streams) {
    if (stream->endpoint != endpointId || !stream->started) continue;
    make(*stream);
    if (stream->packetEvent != nullptr) stream->packetEvent->signalled = true;
  }
  eventChanged.notify_all();
}

platform::Packet PacketOf(const platform::AudioClient& stream, std::uint32_t frames, std::uint8_t pattern,
                          std::uint32_t flags) {
  return {std::vector<std::uint8_t>(std::size_t{frames} * stream.frameBytes, pattern), frames, flags};
}

}  // namespace

void DeliverPacket(int endpointId, std::uint32_t frames, std::uint8_t pattern, std::uint32_t flags) {
  Queue(endpointId,
        [&](platform::AudioClient& stream) { stream.packets.push_back(PacketOf(stream, frames, pattern, flags)); });
}

void DeliverPackets(int endpointId, std::uint32_t count, std::uint32_t frames, std::uint8_t pattern) {
  // One block of data for all of them, so that handing them back frees nothing.
  Queue(endpointId, [&](platform::AudioClient& stream) {
    const auto& data = stream.sharedData.emplace_back(std::size_t{frames} * stream.frameBytes, pattern);
    for (std::uint32_t i = 0; i < count; ++i) stream.packets.push_back({{}, frames, 0, data.data()});
  });
}

void DeliverUnreadablePacket(int endpointId, std::uint32_t frames) {
  Queue(endpointId, [&](platform::AudioClient& stream) {
    stream.packets.push_back({{}, frames, 0, UnreadablePage()});
  });
}

namespace {
std::size_t Pending(int endpointId) {
  std::size_t pending = 0;
  for (const platform::AudioClient* stream : state.streams) {
    if (stream->endpoint == endpointId) pending += stream->packets.size();
  }
  return pending;
}
}  // namespace

std::size_t PendingPackets(int endpointId) {
  std::lock_guard lock(mutex);
  return Pending(endpointId);
}

bool WaitUntilDrained(int endpointId) {
  std::unique_lock lock(mutex);
  return eventChanged.wait_for(lock, std::chrono::seconds(10), [&] { return Pending(endpointId) == 0; });
}

bool WaitForPosts(std::size_t count) {
  std::unique_lock lock(mutex);
  return eventChanged.wait_for(lock, std::chrono::seconds(10), [&] { return state.posted.size() >= count; });
}

std::vector<std::string> ReleaseLog() {
  std::lock_guard lock(mutex);
  return state.releases;
}

std::vector<PostedMessage> PostedMessages() {
  std::lock_guard lock(mutex);
  return state.posted;
}

int AudioTaskJoins() {
  std::lock_guard lock(mutex);
  return state.audioTaskJoins;
}

int TimeCriticalThreads() {
  std::lock_guard lock(mutex);
  return state.timeCriticalThreads;
}

int ComUninitializations() {
  std::lock_guard lock(mutex);
  return state.comUninitializations;
}

}  // namespace sim

namespace platform {

using sim::Injected;
using sim::Op;
using sim::Produce;
using sim::Simple;
using sim::state;

Status InitializeComMultithreaded() {
  std::lock_guard lock(sim::mutex);
  if (const sim::Rule* rule = Injected(Op::InitializeCom)) return rule->status;
  switch (sim::apartment) {
    case sim::Apartment::SingleThreaded:
      return sim::kChangedMode;
    case sim::Apartment::Multithreaded:
      return sim::kFalse;
    case sim::Apartment::None:
      break;
  }
  sim::apartment = sim::Apartment::Multithreaded;
  return kOk;
}

void UninitializeCom() {
  std::lock_guard lock(sim::mutex);
  sim::apartment = sim::Apartment::None;
  ++state.comUninitializations;
}

void SetOwnRuntimeLocale(const char* locale) {
  // The native build shares the C runtime with its host, so the locale itself stays as it is.
  std::lock_guard lock(sim::mutex);
  state.locale = locale;
}

Status CreateEnumerator(Enumerator** enumerator) {
  if (sim::apartment == sim::Apartment::None) {
    *enumerator = nullptr;
    return sim::kNotInitialized;
  }
  return Produce(Op::CreateEnumerator, enumerator, state.live.enumerators, [](Status&) { return new Enumerator; });
}

Status EnumCaptureEndpoints(Enumerator*, Collection** collection) {
  return Produce(Op::EnumCaptureEndpoints, collection, state.live.collections, [](Status&) {
    auto* snapshot = new Collection;
    for (std::size_t i = 0; i < state.endpoints.size(); ++i) {
      if (state.endpoints[i].active) snapshot->endpoints.push_back(static_cast<int>(i));
    }
    return snapshot;
  });
}

Status GetDefaultCaptureEndpoint(Enumerator*, Role role, Device** device) {
  return Produce(Op::GetDefaultCaptureEndpoint, device, state.live.devices, [role](Status& status) -> Device* {
    const int endpoint = state.defaults[static_cast<std::size_t>(role)];
    if (endpoint < 0) {
      status = sim::kNotFound;
      return nullptr;
    }
    return new Device{endpoint};
  });
}

Status GetCount(Collection* collection, std::uint32_t* count) {
  std::lock_guard lock(sim::mutex);
  *count = 0;
  if (const sim::Rule* rule = Injected(Op::GetCount)) return rule->status;
  *count = static_cast<std::uint32_t>(collection->endpoints.size());
  return kOk;
}

Status Item(Collection* collection, std::uint32_t index, Device** device) {
  return Produce(Op::Item, device, state.live.devices, [&](Status& status) -> Device* {
    if (index >= collection->endpoints.size()) {
      status = sim::kInvalidArg;
      return nullptr;
    }
    return new Device{collection->endpoints[index]};
  });
}

Status OpenPropertyStore(Device* device, PropertyStore** store) {
  return Produce(Op::OpenPropertyStore, store, state.live.propertyStores,
                 [device](Status&) { return new PropertyStore{device->endpoint}; });
}

namespace {
// The simulated PROPVARIANT: an owned copy of the name, or nothing.
struct SimValue {
  char16_t* text;
};
static_assert(sizeof(SimValue) <= sizeof(PropertyValue::storage));

SimValue& ValueOf(PropertyValue* value) { return *reinterpret_cast<SimValue*>(value->storage); }
}  // namespace

Status GetFriendlyName(PropertyStore* store, PropertyValue* value) {
  std::lock_guard lock(sim::mutex);
  ValueOf(value).text = nullptr;
  const sim::Rule* rule = Injected(Op::GetFriendlyName);
  if (rule != nullptr && !rule->returnObject) return rule->status;
  const auto& name = state.endpoints[static_cast<std::size_t>(store->endpoint)].name;
  if (name) {
    auto* text = new char16_t[name->size() + 1];
    std::memcpy(text, name->c_str(), (name->size() + 1) * sizeof(char16_t));
    ValueOf(value).text = text;
    ++state.live.propertyValues;
  }
  return rule != nullptr ? rule->status : kOk;
}

const char16_t* WideStringOf(const PropertyValue& value) {
  return reinterpret_cast<const SimValue*>(value.storage)->text;
}

void Clear(PropertyValue* value) {
  std::lock_guard lock(sim::mutex);
  if (ValueOf(value).text != nullptr) {
    delete[] ValueOf(value).text;
    ValueOf(value).text = nullptr;
    --state.live.propertyValues;
  }
}

Status Activate(Device* device, AudioClient** client) {
  return Produce(Op::Activate, client, state.live.audioClients, [device](Status&) {
    auto* stream = new AudioClient;
    stream->endpoint = device->endpoint;
    state.streams.push_back(stream);
    return stream;
  });
}

Status GetDevicePeriod(AudioClient* client, std::int64_t* defaultPeriod, std::int64_t* minimumPeriod) {
  std::lock_guard lock(sim::mutex);
  if (const sim::Rule* rule = Injected(Op::GetDevicePeriod)) return rule->status;
  const sim::Endpoint& endpoint = state.endpoints[static_cast<std::size_t>(client->endpoint)];
  *defaultPeriod = endpoint.defaultPeriod;
  *minimumPeriod = endpoint.minimumPeriod;
  return kOk;
}

Status GetMixFormat(AudioClient* client, MixFormat* format) {
  std::lock_guard lock(sim::mutex);
  if (const sim::Rule* rule = Injected(Op::GetMixFormat)) return rule->status;
  *format = state.endpoints[static_cast<std::size_t>(client->endpoint)].mixFormat;
  return kOk;
}

Status Initialize(AudioClient* client, std::int64_t bufferDuration, std::int64_t periodicity,
                  const StreamFormat& format) {
  std::lock_guard lock(sim::mutex);
  if (const sim::Rule* rule = Injected(Op::Initialize)) return rule->status;
  if (!state.endpoints[static_cast<std::size_t>(client->endpoint)].accepts(format)) return sim::kUnsupportedFormat;
  client->initialized = true;
  client->frameBytes = format.blockAlign;
  client->bufferFrames = static_cast<std::uint32_t>(bufferDuration * format.samplesPerSec / 10000000);
  state.lastInitialization = sim::Initialization{bufferDuration, periodicity, format};
  return kOk;
}

Status GetBufferSize(AudioClient* client, std::uint32_t* frames) {
  std::lock_guard lock(sim::mutex);
  *frames = client->bufferFrames;
  return Simple(Op::GetBufferSize);
}

Status SetEventHandle(AudioClient* client, Event* event) {
  std::lock_guard lock(sim::mutex);
  if (const sim::Rule* rule = Injected(Op::SetEventHandle)) return rule->status;
  client->packetEvent = event;
  return kOk;
}

Status GetCaptureClient(AudioClient* client, CaptureClient** capture) {
  return Produce(Op::GetCaptureClient, capture, state.live.captureClients,
                 [client](Status&) { return new CaptureClient{client}; });
}

Status Start(AudioClient* client) {
  std::lock_guard lock(sim::mutex);
  if (const sim::Rule* rule = Injected(Op::Start)) return rule->status;
  client->started = true;
  return kOk;
}

Status Stop(AudioClient* client) {
  std::lock_guard lock(sim::mutex);
  if (const sim::Rule* rule = Injected(Op::Stop)) return rule->status;
  client->started = false;
  return kOk;
}

Status GetNextPacketSize(CaptureClient* capture, std::uint32_t* frames) {
  std::lock_guard lock(sim::mutex);
  *frames = 0;
  if (const sim::Rule* rule = Injected(Op::GetNextPacketSize)) return rule->status;
  const auto& packets = capture->stream->packets;
  *frames = packets.empty() ? 0 : packets.front().frames;
  return kOk;
}

Status GetBuffer(CaptureClient* capture, std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags) {
  std::lock_guard lock(sim::mutex);
  if (const sim::Rule* rule = Injected(Op::GetBuffer)) return rule->status;
  AudioClient* stream = capture->stream;
  if (stream->held) return sim::kOutOfOrder;
  if (stream->packets.empty()) {
    *data = nullptr;
    *frames = 0;
    *flags = 0;  // the system leaves its own flags unwritten; the Windows wrapper reports 0
    return kBufferEmpty;
  }
  Packet& packet = stream->packets.front();
  stream->held = true;
  *data = packet.view != nullptr ? const_cast<std::uint8_t*>(packet.view) : packet.data.data();
  *frames = packet.frames;
  *flags = packet.flags;
  return kOk;
}

Status ReleaseBuffer(CaptureClient* capture, std::uint32_t frames) {
  std::lock_guard lock(sim::mutex);
  if (const sim::Rule* rule = Injected(Op::ReleaseBuffer)) return rule->status;
  AudioClient* stream = capture->stream;
  if (!stream->held) return frames == 0 ? kOk : sim::kOutOfOrder;
  stream->held = false;
  stream->packets.pop_front();
  sim::eventChanged.notify_all();
  return kOk;
}

void Release(Enumerator* object) { sim::Destroy(object, state.live.enumerators, "enumerator"); }
void Release(Collection* object) { sim::Destroy(object, state.live.collections, "collection"); }
void Release(Device* object) { sim::Destroy(object, state.live.devices, "device"); }
void Release(PropertyStore* object) { sim::Destroy(object, state.live.propertyStores, "propertyStore"); }
void Release(CaptureClient* object) { sim::Destroy(object, state.live.captureClients, "captureClient"); }
void Release(AudioClient* object) {
  {
    std::lock_guard lock(sim::mutex);
    std::erase(state.streams, object);
  }
  sim::Destroy(object, state.live.audioClients, "audioClient");
}

void JoinAudioTask() {
  std::lock_guard lock(sim::mutex);
  ++state.audioTaskJoins;
}

Status CreateAutoResetEvent(Event** event) {
  return Produce(Op::CreateEvent, event, state.live.events, [](Status&) { return new Event; });
}

Status SetEvent(Event* event) {
  std::lock_guard lock(sim::mutex);
  if (const sim::Rule* rule = Injected(Op::SetEvent)) return rule->status;
  event->signalled = true;
  sim::eventChanged.notify_all();
  return kOk;
}

void Close(Event* event) { sim::Destroy(event, state.live.events, "event"); }

int WaitForEither(Event* first, Event* second) {
  std::unique_lock lock(sim::mutex);
  sim::eventChanged.wait(lock, [&] { return first->signalled || second->signalled; });
  Event* woken = first->signalled ? first : second;
  woken->signalled = false;  // auto-reset: one waiter consumes the signal
  return woken == first ? 0 : 1;
}

Status CreateThread(ThreadRoutine routine, Thread** thread) {
  // As on Windows, a failure hands out no thread, whatever the rule says: it would be running.
  std::lock_guard lock(sim::mutex);
  *thread = nullptr;
  if (const sim::Rule* rule = Injected(Op::CreateThread)) return rule->status;
  auto* created = new Thread;
  created->thread = std::thread([routine] { routine(); });
  ++state.live.threads;
  *thread = created;
  return kOk;
}

void SetTimeCriticalPriority(Thread* thread) {
  std::lock_guard lock(sim::mutex);
  if (!thread->timeCritical) ++state.timeCriticalThreads;
  thread->timeCritical = true;
}

void Join(Thread* thread) {
  if (thread->thread.joinable()) thread->thread.join();
}

void Close(Thread* thread) {
  Join(thread);  // a std::thread must not outlive its handle
  sim::Destroy(thread, state.live.threads, "thread");
}

namespace {

// Opens with the sharing of Windows' FILE_SHARE_READ: while a handle with write access is open
// no other handle may be opened, and a handle with write access needs the file to be unopened.
Status OpenShared(Op op, const char* path, bool writable, File** file) {
  std::lock_guard lock(sim::mutex);
  *file = nullptr;
  if (const sim::Rule* rule = Injected(op)) return rule->status;
  const int fd = writable ? ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644) : ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sim::ErrnoStatus(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return static_cast<Status>(0x80070005);
  }
  for (const File* open : state.openFiles) {
    if (open->device == info.st_dev && open->inode == info.st_ino && (writable || open->writable)) {
      ::close(fd);
      return sim::kSharingViolation;
    }
  }
  if (writable && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return sim::ErrnoStatus(errno);
  }
  *file = new File{fd, info.st_dev, info.st_ino, writable};
  state.openFiles.push_back(*file);
  ++state.live.files;
  return kOk;
}

}  // namespace

Status OpenExistingForRead(const char* path, File** file) { return OpenShared(Op::OpenFile, path, false, file); }

Status CreateAlwaysForReadWrite(const char* path, File** file) { return OpenShared(Op::CreateFile, path, true, file); }

Status Read(File* file, void* buffer, std::uint32_t bytes, std::uint32_t* done) {
  *done = 0;
  {
    std::lock_guard lock(sim::mutex);
    if (const sim::Rule* rule = Injected(Op::ReadFile)) return rule->status;
  }
  auto* target = static_cast<char*>(buffer);
  while (*done < bytes) {
    const ssize_t got = ::read(file->fd, target + *done, bytes - *done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return sim::ErrnoStatus(errno);
    if (got == 0) break;
    *done += static_cast<std::uint32_t>(got);
  }
  return kOk;
}

Status Write(File* file, const void* buffer, std::uint32_t bytes, std::uint32_t* done) {
  *done = 0;
  Status failure = kOk;
  {
    std::lock_guard lock(sim::mutex);
    if (const sim::Rule* rule = Injected(Op::WriteFile)) {
      if (!rule->writtenBefore) return rule->status;
      failure = rule->status;
      bytes = std::min(bytes, *rule->writtenBefore);
    }
  }
  const auto* source = static_cast<const char*>(buffer);
  while (*done < bytes) {
    const ssize_t put = ::write(file->fd, source + *done, bytes - *done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return sim::ErrnoStatus(errno);
    *done += static_cast<std::uint32_t>(put);
  }
  return failure;
}

Status SeekTo(File* file, std::uint64_t offset) {
  std::lock_guard lock(sim::mutex);
  if (const sim::Rule* rule = Injected(Op::SeekFile)) return rule->status;
  const auto target = static_cast<off_t>(offset);
  return ::lseek(file->fd, target, SEEK_SET) == target ? kOk : sim::ErrnoStatus(errno);
}

Status GetSize(File* file, std::uint64_t* bytes) {
  std::lock_guard lock(sim::mutex);
  *bytes = 0;
  if (const sim::Rule* rule = Injected(Op::FileSize)) return rule->status;
  struct stat info {};
  if (::fstat(file->fd, &info) != 0) return sim::ErrnoStatus(errno);
  *bytes = static_cast<std::uint64_t>(info.st_size);
  return kOk;
}

Status Truncate(File* file, std::uint64_t size) {
  std::lock_guard lock(sim::mutex);
  if (const sim::Rule* rule = Injected(Op::TruncateFile)) return rule->status;
  const auto target = static_cast<off_t>(size);
  if (::lseek(file->fd, target, SEEK_SET) != target || ::ftruncate(file->fd, target) != 0) {
    return sim::ErrnoStatus(errno);
  }
  return kOk;
}

void Flush(File* file) { ::fsync(file->fd); }

void Close(File* file) {
  std::lock_guard lock(sim::mutex);
  std::erase(state.openFiles, file);
  ::close(file->fd);
  --state.live.files;
  state.releases.emplace_back("file");
  delete file;
}

void* AllocateMemory(std::size_t bytes) {
  std::lock_guard lock(sim::mutex);
  if (Injected(Op::AllocateMemory) != nullptr) return nullptr;
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block != nullptr) ++state.live.memoryBlocks;
  return block;
}

void FreeMemory(void* block) {
  if (block == nullptr) return;
  std::lock_guard lock(sim::mutex);
  --state.live.memoryBlocks;
  state.releases.emplace_back("memory");
  std::free(block);
}

Status PostWindowMessage(Window* window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  std::lock_guard lock(sim::mutex);
  if (const sim::Rule* rule = Injected(Op::PostMessage)) return rule->status;
  state.posted.push_back({window, message, wParam, lParam});
  sim::eventChanged.notify_all();
  return kOk;
}

namespace {

// One character of `text` at `i` in the simulated ANSI code page; advances `i` past a pair.
int EncodeAnsi(sim::CodePage codePage, const char16_t* text, int length, int& i, char (&bytes)[4]) {
  const char16_t unit = text[i];
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool paired = high && i + 1 != length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
  const bool lone = !paired && unit >= 0xD800 && unit <= 0xDFFF;
  char32_t code = unit;
  if (paired) code = 0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00);
  switch (codePage) {
    case sim::CodePage::SingleByte:
      bytes[0] = code <= 0xFF ? static_cast<char>(code) : '?';
      return 1;
    case sim::CodePage::DoubleByte:
      if (code < 0x80 || paired) {
        bytes[0] = paired ? '?' : static_cast<char>(code);
        return 1;
      }
      bytes[0] = static_cast<char>(0x81 + (code >> 8) % 0x7E);  // lead byte
      bytes[1] = static_cast<char>(0x40 + code % 0xBF);         // trail byte
      return 2;
    case sim::CodePage::Utf8:
      if (lone) code = 0xFFFD;
      if (code < 0x80) {
        bytes[0] = static_cast<char>(code);
        return 1;
      }
      if (code < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (code >> 6));
        bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
        return 2;
      }
      if (code < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (code >> 12));
        bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
        return 3;
      }
      bytes[0] = static_cast<char>(0xF0 | (code >> 18));
      bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
      return 4;
  }
  return 0;
}

}  // namespace

int WideToAnsi(const char16_t* text, int length, char* ansi, int ansiBytes) {
  std::lock_guard lock(sim::mutex);
  if (Injected(Op::WideToAnsi) != nullptr || length == 0) return 0;
  int written = 0;
  for (int i = 0; length < 0 || i < length; ++i) {
    const bool terminator = text[i] == 0;
    char bytes[4];
    const int size = EncodeAnsi(state.codePage, text, length, i, bytes);
    if (ansiBytes != 0) {
      if (written + size > ansiBytes) return 0;  // ERROR_INSUFFICIENT_BUFFER, after a partial write
      std::memcpy(ansi + written, bytes, static_cast<std::size_t>(size));
    }
    written += size;
    if (length < 0 && terminator) break;
  }
  return written;
}

}  // namespace platform
