/*
 * Gathers facts about the system, the executable and the process once, and copies them into a
 * crash event on request. The first enable runs the collection, which stores each text in a
 * process-lifetime container and puts plain pointers and numbers into one shared section. At a
 * crash that section is assigned to the event as it stands, and only the process ids and memory
 * figures are asked again. The slow, allocating work therefore has to happen at enabling, before
 * the fatal path needs its results.
 */
#include "telemetry/rurere_crash/recording/monitors/system_monitor.h"

#include <dirent.h>
#include <errno.h>
#include <openssl/evp.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crypto/openssl_exit.h"
#include "platform/runtime/no_destructor.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/date_text.h"
#include "telemetry/rurere_crash/recording/tools/file_utils.h"
#include "telemetry/rurere_crash/recording/tools/identifiers.h"
#include "telemetry/rurere_crash/recording/tools/machine_context.h"
#include "telemetry/rurere_crash/recording/tools/sysctl.h"

namespace {

std::atomic<bool> g_isEnabled{false};
// Limits collection to the first enable, so disabling and enabling again keeps the same texts and
// pointers.
std::once_flag g_collected;
// Owns every collected text for the life of the process, and beyond its
// static destructors: a crash during exit still reads them. A deque keeps
// the addresses of earlier texts stable.
platform::NoDestructor<std::deque<std::string>> g_texts;
// Its text pointers lead into g_texts or are null. Only collect writes it; the crash path just
// reads it.
decltype(RurereCrash_MonitorContext::System) g_system{};

// The pointer is taken after the move into the deque: a short string holds its characters inside
// the object, so a pointer taken earlier would not survive the move.
const char* keep(std::string text) {
  g_texts.get().push_back(std::move(text));
  return g_texts.get().back().c_str();
}

const char* keepOrNull(const std::string& text) {
  return text.empty() ? nullptr : keep(text);
}

// Asks twice: the call without a buffer gives the size, the second fills a buffer of that size.
// The result ends at the first NUL, and a failure of either call gives an empty text.
std::string sysctlText(const char* name) {
  const int size = rurerecrashsysctl_stringForName(name, nullptr, 0);
  if (size <= 0) return {};
  std::vector<char> buffer(static_cast<std::size_t>(size));
  if (rurerecrashsysctl_stringForName(name, buffer.data(), size) <= 0) return {};
  return std::string(buffer.data());
}

// A fact the machine may lack (the hardware model in containers and many
// virtual machines): empty when absent, and nothing logged.
std::string optionalSysctlText(const char* name) {
  const int size = rurerecrashsysctl_stringForNameIfPresent(name, nullptr, 0);
  if (size <= 0) return {};
  std::vector<char> buffer(static_cast<std::size_t>(size));
  if (rurerecrashsysctl_stringForNameIfPresent(name, buffer.data(), size) <= 0) return {};
  return std::string(buffer.data());
}

std::string dateText(time_t seconds) {
  char buffer[21];
  utc_date_string(seconds, buffer);
  return buffer;
}

// "major.minor.patch" of the kernel release, without a zero patch.
std::string systemVersion() {
  utsname name{};
  if (::uname(&name) != 0) return "0.0";
  int parts[3] = {0, 0, 0};
  const char* cursor = name.release;
  const char* end = cursor + std::strlen(cursor);
  // Reads up to three numbers and stops at the first one not followed by a dot. "6.8.0-45-generic"
  // gives 6, 8, 0 and becomes "6.8"; "5.15.153" keeps its patch. A part that cannot be parsed
  // stays 0.
  for (int& part : parts) {
    const auto parsed = std::from_chars(cursor, end, part);
    if (parsed.ec != std::errc()) break;
    cursor = parsed.ptr;
    if (cursor == end || *cursor != '.') break;
    ++cursor;
  }
  std::string text = std::to_string(parts[0]) + "." + std::to_string(parts[1]);
  if (parts[2] != 0) text += "." + std::to_string(parts[2]);
  return text;
}

std::string executablePath() {
  char buffer[4096];
  // readlink writes no terminating NUL, so the text is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

// The hardware address of the first network interface other than loopback,
// in name order; zero bytes when there is none.
void firstHardwareAddress(unsigned char* address6) {
  std::memset(address6, 0, 6);
  DIR* dir = ::opendir("/sys/class/net");
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.' && std::strcmp(entry->d_name, "lo") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the choice repeatable, which keeps the hash built
  // from this address steady between launches.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    char mac[6];
    // An interface whose address cannot be read is passed over and the next name tried.
    if (rurerecrashsysctl_getMacAddress(name.c_str(), mac)) {
      std::memcpy(address6, mac, 6);
      return;
    }
  }
}

// SHA-1 over the six address bytes, machine, model and bundle id, joined without separators, as 40
// lowercase hex digits. Changing the order or content of these inputs changes the hash for
// existing installations. A failed digest gives an empty text.
std::string deviceAppHash(const std::string& bundleID) {
  std::string bytes(6, '\0');
  firstHardwareAddress(reinterpret_cast<unsigned char*>(bytes.data()));
  bytes += sysctlText("hw.machine");
  bytes += optionalSysctlText("hw.model");
  bytes += bundleID;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digestLength, EVP_sha1(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int index = 0; index < digestLength; ++index) {
    // High half first: the byte 0xA7 becomes "a7".
    text += kHex[digest[index] >> 4];
    text += kHex[digest[index] & 0xF];
  }
  return text;
}

void collect() {
  auto& s = g_system;
  s.systemName = keep("Linux");
  s.systemVersion = keep(systemVersion());
  s.machine = keepOrNull(optionalSysctlText("hw.model"));
  s.model = nullptr;
  s.kernelVersion = keepOrNull(sysctlText("kern.version"));
  s.osVersion = keepOrNull(sysctlText("kern.osversion"));
  // 0xFFFFFFFF is the index that stands for no matching image.
  s.isJailbroken = dyld_image_named("MobileSubstrate", false) != 0xFFFFFFFFu;
  const timeval boot = rurerecrashsysctl_timevalForName("kern.boottime");
  s.bootTime = keep(dateText(boot.tv_sec));
  s.appStartTime = keep(dateText(::time(nullptr)));
  const std::string path = executablePath();
  s.executablePath = keepOrNull(path);
  const std::string name = path.empty() ? std::string() : rurerecrashfu_lastPathEntry(path.c_str());
  s.executableName = keepOrNull(name);
  // No application bundle on this system: the executable stands for it.
  s.bundleID = nullptr;
  s.bundleName = keepOrNull(name);
  s.bundleVersion = nullptr;
  s.bundleShortVersion = nullptr;
  const BinaryImageCacheReadScope section;  // the uuid points into the image cache
  const std::uint8_t* uuid = path.empty() ? nullptr : dyld_image_uuid(path.c_str(), true);
  // When the full path matches no image, the file name alone is tried.
  if (uuid == nullptr && !name.empty()) uuid = dyld_image_uuid(name.c_str(), false);
  if (uuid != nullptr) {
    // 32 hex digits, 4 hyphens and the NUL.
    char text[37];
    uuid_bytes_to_text(uuid, text);
    s.appID = keep(text);
  }
  s.cpuArchitecture = keep(rurerecrashcpu_currentArch());
  s.cpuType = rurerecrashsysctl_int32ForName("hw.cputype");
  s.cpuSubType = rurerecrashsysctl_int32ForName("hw.cpusubtype");
  const std::uint32_t imageIndex =
      path.empty() ? 0xFFFFFFFFu : dyld_image_named(path.c_str(), true);
  RurereCrashBinaryImage image{};
  // Without a matching image the binary's CPU fields stay zero.
  if (imageIndex != 0xFFFFFFFFu && dyld_get_binary_image(imageIndex, &image, false)) {
    s.binaryCPUType = image.cpuType;
    s.binaryCPUSubType = image.cpuSubType;
  }
  // Derived from argv[0], so it can differ from executableName, for example when the program is
  // started through a symbolic link.
  s.processName = keep(program_invocation_short_name);
  s.processID = ::getpid();
  s.parentProcessID = ::getppid();
  s.deviceAppHash = keepOrNull(deviceAppHash(""));
  s.buildType = keep("unknown");
  s.memorySize = rurerecrashsysctl_uint64ForName("hw.memsize");
}

void setEnabled(bool isEnabled) {
  g_isEnabled = isEnabled;
  // A second thread enabling at the same time waits here until the collection is complete.
  // Disabling clears only the flag; the collected section stays.
  if (isEnabled) std::call_once(g_collected, collect);
}

bool isEnabled() {
  return g_isEnabled;
}

void addContextualInfoToEvent(RurereCrash_MonitorContext* eventContext) {
  // While disabled, the event's System section is left untouched.
  if (!g_isEnabled) return;
  rurerecrashcm_system_copy(eventContext);
}

}  // namespace

// Does not look at the enabled flag, so a direct caller gets the section even while the monitor is
// disabled.
void rurerecrashcm_system_copy(RurereCrash_MonitorContext* eventContext) {
  eventContext->System = g_system;
  eventContext->System.model = nullptr;
  // Asked at the crash: a child of fork() has ids of its own, and a parent
  // that has ended since leaves its child to another.
  eventContext->System.processID = ::getpid();
  eventContext->System.parentProcessID = ::getppid();
  eventContext->System.freeMemory = free_memory_size();
  eventContext->System.usableMemory = usable_memory_size();
}

std::uint64_t free_memory_size() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // freeram counts units of mem_unit bytes. Widening first matters where long has 32 bits: 1048576
  // units of 4096 bytes are 4294967296 bytes, one more than 32 bits hold.
  return static_cast<std::uint64_t>(info.freeram) * info.mem_unit;
}

std::uint64_t usable_memory_size() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // The machine's whole RAM, swap not included.
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

bool is_simulator_build() {
  return false;
}

const RurereCrashMonitorAPI* rurerecrashcm_system_getAPI() {
  static const RurereCrashMonitorAPI api = {setEnabled, isEnabled, addContextualInfoToEvent};
  return &api;
}
