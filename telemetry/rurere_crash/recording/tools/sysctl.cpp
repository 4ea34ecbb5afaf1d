/*
 * Answers dotted-name queries about the machine, the kernel and the current process. The exported
 * functions are thin wrappers: they hand the name to integerForName, stringForName or bootTime and
 * turn a failure into a log line and a zero result. Names with a built-in answer are matched
 * first, and the rest go through procSysPath to a file under /proc/sys. The wrappers take the
 * reason for a failure from errno, so nothing placed between a failing helper and its log line may
 * change errno. Nothing is kept between calls: results are built in stack buffers and read afresh
 * each time.
 */
#include "telemetry/rurere_crash/recording/tools/sysctl.h"

#include <sys/auxv.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "telemetry/rurere_crash/recording/tools/format.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"
#include "telemetry/rurere_crash/recording/tools/proc_files.h"

namespace {

constexpr int kKernMajor = 1;
constexpr int kBootTimeMinor = 21;

bool equals(const char* a, const char* b) {
  return std::strcmp(a, b) == 0;
}

// Mach-style CPU type numbers, which the report format carries.
constexpr std::int32_t kCPUArch64 = 0x01000000;
#if defined(__x86_64__)
// The 64-bit flag is or-ed onto the family number, so this is 0x01000007, while the i386 build
// reports plain 7.
constexpr std::int32_t kCPUType = kCPUArch64 | 7;
constexpr std::int32_t kCPUSubType = 3;
#elif defined(__aarch64__)
constexpr std::int32_t kCPUType = kCPUArch64 | 12;
constexpr std::int32_t kCPUSubType = 0;
#elif defined(__i386__)
constexpr std::int32_t kCPUType = 7;
constexpr std::int32_t kCPUSubType = 3;
#elif defined(__arm__)
constexpr std::int32_t kCPUType = 12;
constexpr std::int32_t kCPUSubType = 9;
#else
constexpr std::int32_t kCPUType = -1;
constexpr std::int32_t kCPUSubType = -1;
#endif

// Maps "kern.a.b" to "/proc/sys/kernel/a/b" (and vm., fs., net. alike). Each
// component must be a plain name, so that no name can leave /proc/sys.
bool procSysPath(const char* name, char* path, std::size_t size) {
  static constexpr struct {
    const char* prefix;
    const char* directory;
  } kRoots[] = {{"kern.", "kernel"}, {"vm.", "vm"}, {"fs.", "fs"}, {"net.", "net"}};
  for (const auto& root : kRoots) {
    const std::size_t prefixLength = std::strlen(root.prefix);
    if (std::strncmp(name, root.prefix, prefixLength) != 0) continue;
    const char* rest = name + prefixLength;
    if (*rest == '\0') return false;
    // True while the current component is still empty. That refuses "kern.", "kern..a" and
    // "kern.a.", so ".." can never appear in the path.
    bool componentStart = true;
    for (const char* c = rest; *c != '\0'; ++c) {
      const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                         (*c >= '0' && *c <= '9') || *c == '_' || *c == '-';
      if (*c == '.') {
        if (componentStart) return false;
        componentStart = true;
      } else if (plain) {
        componentStart = false;
      } else {
        return false;
      }
    }
    if (componentStart) return false;
    const int length = rurerecrash_format(path, size, "/proc/sys/%s/%s", root.directory, rest);
    // A result that fills the buffer may have been cut short, and a shortened path could name a
    // different file, so it is refused.
    if (static_cast<std::size_t>(length) + 1 >= size) return false;
    // "/proc/sys/" is 10 characters long, so the scan starts at the slash after the directory:
    // "net.ipv4.ip_forward" is first "/proc/sys/net/ipv4.ip_forward" and ends as
    // "/proc/sys/net/ipv4/ip_forward".
    for (char* c = path + 10 + std::strlen(root.directory); *c != '\0'; ++c) {
      if (*c == '.') *c = '/';
    }
    return true;
  }
  return false;
}

// Adds up the sizes of the listed ranges: "0-3,8,10-11" gives 4 + 1 + 2 = 7. An unreadable, empty
// or malformed list gives -1 rather than a partial count.
int onlineCPUCount() {
  char text[256];
  if (rurerecrash_readSmallFile("/sys/devices/system/cpu/online", text, sizeof text) <= 0) {
    return -1;
  }
  // A list such as "0-3,8,10-11".
  int count = 0;
  const char* p = text;
  const char* end = text + std::strlen(text);
  while (p < end) {
    int first = 0;
    auto [afterFirst, ec] = std::from_chars(p, end, first);
    if (ec != std::errc()) return -1;
    int last = first;
    p = afterFirst;
    if (p < end && *p == '-') {
      auto [afterLast, ec2] = std::from_chars(p + 1, end, last);
      // A reversed range such as "3-0" would add 0 - 3 + 1 = -2 to the count.
      if (ec2 != std::errc() || last < first) return -1;
      p = afterLast;
    }
    count += last - first + 1;
    // Another character is left in place for the next from_chars, which does not skip blanks or
    // newlines and so fails the whole list.
    if (p < end && *p == ',') ++p;
  }
  return count;
}

bool integerForName(const char* name, std::int64_t* value) {
  if (equals(name, "hw.ncpu") || equals(name, "hw.activecpu") || equals(name, "hw.logicalcpu") ||
      equals(name, "hw.physicalcpu")) {
    const int count = onlineCPUCount();
    if (count <= 0) return false;
    *value = count;
    return true;
  }
  if (equals(name, "hw.memsize") || equals(name, "hw.physmem")) {
    struct sysinfo info {};
    // totalram counts blocks of mem_unit bytes. It is widened to 64 bits before the
    // multiplication, which could otherwise overflow where long has 32 bits.
    if (::sysinfo(&info) != 0) return false;
    *value = static_cast<std::int64_t>(info.totalram) * info.mem_unit;
    return true;
  }
  if (equals(name, "hw.pagesize")) {
    *value = static_cast<std::int64_t>(::getauxval(AT_PAGESZ));
    return *value > 0;
  }
  if (equals(name, "hw.cputype")) {
    *value = kCPUType;
    return true;
  }
  if (equals(name, "hw.cpusubtype")) {
    *value = kCPUSubType;
    return true;
  }
  if (equals(name, "hw.byteorder")) {
    *value = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1234 : 4321;
    return true;
  }
  char path[256];
  if (!procSysPath(name, path, sizeof path)) {
    // No system call has failed at this point, so errno is set by hand for the caller's log line.
    errno = ENOENT;
    return false;
  }
  char text[64];
  const int length = rurerecrash_readSmallFile(path, text, sizeof text);
  if (length <= 0) return false;
  // Parsing stops at the first character that is not a digit, so a file with several numbers
  // yields its first: "32768 60999" gives 32768.
  auto [end, ec] = std::from_chars(text, text + length, *value);
  if (ec != std::errc()) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// Copies a text into the caller's buffer the way the size-then-data protocol
// expects; false (errno ENOMEM) when it does not fit.
bool copyText(const char* text, char* buffer, int bufferSize, int* size) {
  // The size counts the terminating zero, so "x86_64" needs 7 bytes. It is stored before the null
  // check because a null buffer asks for just this number.
  const int needed = static_cast<int>(std::strlen(text)) + 1;
  *size = needed;
  if (buffer == nullptr) return true;
  if (needed > bufferSize) {
    errno = ENOMEM;
    return false;
  }
  std::memcpy(buffer, text, static_cast<std::size_t>(needed));
  return true;
}

bool stringForName(const char* name, char* buffer, int bufferSize, int* size) {
  // Declared at function level because unameText points into it until copyText has copied the text
  // out.
  struct utsname names {};
  const char* unameText = nullptr;
  if (equals(name, "hw.machine") || equals(name, "kern.ostype") || equals(name, "kern.hostname") ||
      equals(name, "kern.osrelease") || equals(name, "kern.osversion")) {
    if (::uname(&names) != 0) return false;
    if (equals(name, "hw.machine")) unameText = names.machine;
    if (equals(name, "kern.ostype")) unameText = names.sysname;
    if (equals(name, "kern.hostname")) unameText = names.nodename;
    if (equals(name, "kern.osrelease") || equals(name, "kern.osversion")) unameText = names.release;
    return copyText(unameText, buffer, bufferSize, size);
  }
  char text[1024];
  const char* path = nullptr;
  char procPath[256];
  if (equals(name, "hw.model")) {
    // An empty product name counts as missing too, and the device tree is tried next.
    if (rurerecrash_readSmallFile("/sys/class/dmi/id/product_name", text, sizeof text) > 0) {
      return copyText(text, buffer, bufferSize, size);
    }
    path = "/proc/device-tree/model";
  } else if (equals(name, "kern.version")) {
    // Matched before procSysPath, which would map this name to /proc/sys/kernel/version, a
    // different and shorter text.
    path = "/proc/version";
  } else if (procSysPath(name, procPath, sizeof procPath)) {
    path = procPath;
  } else {
    errno = ENOENT;
    return false;
  }
  const int length = rurerecrash_readSmallFile(path, text, sizeof text);
  // Unlike in integerForName, an empty file is no failure here: it gives an empty text of size 1.
  if (length < 0) return false;
  // Device-tree texts end in a zero byte of their own.
  text[std::strlen(text)] = '\0';
  return copyText(text, buffer, bufferSize, size);
}

// Wall-clock time now minus the time since boot. CLOCK_BOOTTIME also counts suspended time, so
// sleeping does not shift the result. The clocks are read one after the other and the wall clock
// can be set, so two calls may differ slightly.
struct timeval bootTime() {
  struct timespec realtime {};
  struct timespec sinceBoot {};
  ::clock_gettime(CLOCK_REALTIME, &realtime);
  ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
  std::int64_t microseconds =
      (static_cast<std::int64_t>(realtime.tv_sec) - sinceBoot.tv_sec) * 1000000 +
      (realtime.tv_nsec - sinceBoot.tv_nsec) / 1000;
  struct timeval value {};
  value.tv_sec = static_cast<time_t>(microseconds / 1000000);
  value.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
  // Division truncates toward zero, so a negative total leaves a negative remainder: -1500000
  // gives -1 s and -500000 us, which becomes -2 s and 500000 us.
  if (value.tv_usec < 0) {
    value.tv_usec += 1000000;
    value.tv_sec -= 1;
  }
  return value;
}

}  // namespace

std::int32_t rurerecrashsysctl_int32ForName(const char* name) {
  std::int64_t value = 0;
  if (!integerForName(name, &value)) {
    RURERECRASH_LOG_ERROR("Could not get %s value for %s: %s", "int32", name,
                          rurerecrash_strerror(errno));
    return 0;
  }
  // Keeps the low 32 bits: a value of 2^33 comes back as 0. Ask for memory sizes with the uint64
  // variant.
  return static_cast<std::int32_t>(value);
}

std::uint64_t rurerecrashsysctl_uint64ForName(const char* name) {
  std::int64_t value = 0;
  if (!integerForName(name, &value)) {
    RURERECRASH_LOG_ERROR("Could not get %s value for %s: %s", "uint64", name,
                          rurerecrash_strerror(errno));
    return 0;
  }
  // A negative setting wraps around: -1 becomes 2^64 - 1.
  return static_cast<std::uint64_t>(value);
}

int rurerecrashsysctl_stringForName(const char* name, char* buffer, int bufferSize) {
  int size = 0;
  if (!stringForName(name, buffer, bufferSize, &size)) {
    RURERECRASH_LOG_ERROR("Could not get %s value for %s: %s", "string", name,
                          rurerecrash_strerror(errno));
    return 0;
  }
  return size;
}

int rurerecrashsysctl_stringForNameIfPresent(const char* name, char* buffer, int bufferSize) {
  int size = 0;
  if (!stringForName(name, buffer, bufferSize, &size)) {
    // stringForName also sets ENOENT for a name it cannot map to a path, so a misspelled name is
    // silent here as well, while a buffer that is too small (ENOMEM) is logged.
    if (errno != ENOENT && errno != ENOTDIR) {
      RURERECRASH_LOG_ERROR("Could not get %s value for %s: %s", "string", name,
                            rurerecrash_strerror(errno));
    }
    return 0;
  }
  return size;
}

struct timeval rurerecrashsysctl_timeval(int major_cmd, int minor_cmd) {
  if (major_cmd == kKernMajor && minor_cmd == kBootTimeMinor) return bootTime();
  RURERECRASH_LOG_ERROR("Could not get timeval value for %d,%d: %s", major_cmd, minor_cmd,
                        rurerecrash_strerror(ENOENT));
  return {};
}

struct timeval rurerecrashsysctl_timevalForName(const char* name) {
  if (equals(name, "kern.boottime")) return bootTime();
  RURERECRASH_LOG_ERROR("Could not get timeval value for %s: %s", name,
                        rurerecrash_strerror(ENOENT));
  return {};
}

struct timeval rurerecrashsysctl_currentProcessStartTime() {
  // Field 22 of /proc/self/stat is the start in clock ticks after boot; the
  // command name before it may itself hold blanks and parentheses.
  char text[1024];
  const int length = rurerecrash_readSmallFile("/proc/self/stat", text, sizeof text);
  // The search runs from the end because the command name may contain ")" itself, while the fields
  // after it are numbers and a state letter.
  const char* close = length > 0 ? std::strrchr(text, ')') : nullptr;
  if (close == nullptr) {
    RURERECRASH_LOG_ERROR("Could not get current process start time: %s",
                          rurerecrash_strerror(length < 0 ? errno : EINVAL));
    return {};
  }
  const char* p = close + 1;
  const char* end = text + length;
  std::uint64_t ticks = 0;
  bool found = false;
  // The counter runs one below the documented field number: the state, field 3, is read at 2, and
  // the start time, field 22, at 21.
  for (int field = 2; p < end && !found; ++field) {
    while (p < end && *p == ' ') ++p;
    const char* fieldEnd = p;
    while (fieldEnd < end && *fieldEnd != ' ') ++fieldEnd;
    if (field == 21) found = std::from_chars(p, fieldEnd, ticks).ec == std::errc();
    p = fieldEnd;
  }
  const unsigned long ticksPerSecond = ::getauxval(AT_CLKTCK);
  // getauxval gives 0 for a missing entry, which would otherwise be a division by zero below.
  if (!found || ticksPerSecond == 0) {
    RURERECRASH_LOG_ERROR("Could not get current process start time: %s",
                          rurerecrash_strerror(EINVAL));
    return {};
  }
  struct timeval value = bootTime();
  // Whole seconds and leftover ticks are converted apart, which keeps the multiplication small.
  // With 100 ticks per second, 12345 ticks are 123 s and 450000 us; added to a boot time with
  // 700000 us that makes 1150000, so one more second is carried and 150000 us remain.
  std::int64_t microseconds = static_cast<std::int64_t>(value.tv_usec) +
                              static_cast<std::int64_t>(ticks % ticksPerSecond) * 1000000 /
                                  static_cast<std::int64_t>(ticksPerSecond);
  value.tv_sec += static_cast<time_t>(ticks / ticksPerSecond + microseconds / 1000000);
  value.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
  return value;
}

bool rurerecrashsysctl_getMacAddress(const char* name, char* macAddressBuffer) {
  // The name becomes one path component, so anything that could lead to another directory is
  // refused. The length limit keeps the path within its buffer: 15 + 63 + 8 characters and the
  // zero make 87 of 128 bytes.
  const bool plainName = name != nullptr && *name != '\0' && std::strchr(name, '/') == nullptr &&
                         !equals(name, ".") && !equals(name, "..") && std::strlen(name) < 64;
  char path[128];
  char text[64];
  if (!plainName) {
    RURERECRASH_LOG_ERROR("Could not get interface index for %s: %s", name,
                          rurerecrash_strerror(EINVAL));
    return false;
  }
  rurerecrash_format(path, sizeof path, "/sys/class/net/%s/address", name);
  if (rurerecrash_readSmallFile(path, text, sizeof text) < 0) {
    RURERECRASH_LOG_ERROR("Could not get interface index for %s: %s", name,
                          rurerecrash_strerror(errno));
    return false;
  }
  // "aa:bb:cc:dd:ee:ff"
  unsigned char bytes[6];
  const char* p = text;
  for (int i = 0; i < 6; ++i) {
    unsigned value = 0;
    auto [next, ec] = std::from_chars(p, p + 2, value, 16);
    // Each byte must be exactly two hex digits, followed by ":" or, after the sixth, by the end of
    // the text. A longer hardware address, such as InfiniBand's, is therefore refused rather than
    // cut. Stopping at the first mismatch also keeps p from running past the end of a short text.
    if (ec != std::errc() || next != p + 2 || (i < 5 && *next != ':') ||
        (i == 5 && *next != '\0')) {
      RURERECRASH_LOG_ERROR("Could not get interface data for %s: %s", name,
                            rurerecrash_strerror(EINVAL));
      return false;
    }
    bytes[i] = static_cast<unsigned char>(value);
    p = next + 1;
  }
  // Copied once all six bytes have parsed, so a failure leaves the caller's buffer untouched. The
  // buffer receives 6 raw bytes with no terminating zero.
  std::memcpy(macAddressBuffer, bytes, sizeof bytes);
  return true;
}
