/*
 * Combines uname with the distribution's os-release file. Both operatingSystemInfo overloads read
 * and parse a file into a map and pass it to withDistribution, which adds the uname fields and
 * derives the numeric version from the kernel release. Missing data leaves fields empty, except
 * that the kernel name falls back to "Linux". The text methods choose among these fields when
 * called.
 */
#include "platform/system/os_info.h"

#include <sys/utsname.h>

#include <charconv>

#include "platform/system/file_io.h"
#include "platform/system/text_util.h"

namespace platform::system {
namespace {

constexpr std::size_t kOsReleaseLimit = 64 * 1024;

// A missing key and an empty value look the same to callers, which test only for emptiness.
std::string valueOf(const std::map<std::string, std::string>& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

OperatingSystemInfo withDistribution(const std::map<std::string, std::string>& release) {
  OperatingSystemInfo info;
  struct utsname names {};
  if (::uname(&names) == 0) {
    info.kernelName = names.sysname;
    info.kernelRelease = names.release;
    info.kernelVersion = names.version;
    info.machine = names.machine;
  }
  if (info.kernelName.empty()) info.kernelName = "Linux";
  // This has to follow the uname block, since it parses kernelRelease; if uname failed, the
  // version is 0.0.0.
  info.version = parseOperatingSystemVersion(info.kernelRelease);

  info.distributionId = valueOf(release, "ID");
  info.distributionName = valueOf(release, "NAME");
  info.distributionVersion = valueOf(release, "VERSION_ID");
  info.distributionPrettyName = valueOf(release, "PRETTY_NAME");
  // NAME "Debian GNU/Linux" with VERSION "12 (bookworm)" gives "Debian GNU/Linux 12 (bookworm)".
  // VERSION is used here rather than VERSION_ID.
  if (info.distributionPrettyName.empty() && !info.distributionName.empty()) {
    const auto version = valueOf(release, "VERSION");
    info.distributionPrettyName =
        version.empty() ? info.distributionName : info.distributionName + " " + version;
  }
  return info;
}

}  // namespace

std::string OperatingSystemVersion::toString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string OperatingSystemVersion::toShortString() const {
  if (patch == 0) return std::to_string(major) + "." + std::to_string(minor);
  return toString();
}

OperatingSystemVersion parseOperatingSystemVersion(std::string_view release) {
  int parts[3] = {0, 0, 0};
  const char* p = release.data();
  const char* const end = release.data() + release.size();
  for (int i = 0; i < 3; ++i) {
    // from_chars would accept a minus sign, so the digit test keeps parts from becoming negative.
    if (p == end || !detail::isAsciiDigit(*p)) break;
    int value = 0;
    const auto [next, ec] = std::from_chars(p, end, value);
    // A number too large for int ends the parse; that part and the ones after it stay 0.
    if (ec != std::errc()) break;
    parts[i] = value;
    p = next;
    // A dot is consumed only if a digit follows. "6.1.0-18-amd64" stops at the dash with 6, 1, 0,
    // and "5.15.rc1" stops after 15 and gives 5.15.0.
    if (p == end || *p != '.' || p + 1 == end || !detail::isAsciiDigit(p[1])) break;
    ++p;
  }
  return {parts[0], parts[1], parts[2]};
}

std::map<std::string, std::string> parseOsRelease(std::string_view text) {
  std::map<std::string, std::string> values;
  for (const auto line : detail::splitLines(text)) {
    if (auto assignment = detail::parseAssignment(line)) {
      // When a key appears twice, the later line replaces the earlier one.
      values[std::move(assignment->first)] = std::move(assignment->second);
    }
  }
  return values;
}

std::string OperatingSystemInfo::name() const {
  return distributionName.empty() ? kernelName : distributionName;
}

std::string OperatingSystemInfo::versionText() const {
  if (distributionPrettyName.empty()) {
    return kernelRelease.empty() ? kernelName : kernelName + " " + kernelRelease;
  }
  if (kernelRelease.empty()) return distributionPrettyName;
  return distributionPrettyName + ", kernel " + kernelRelease;
}

OperatingSystemInfo operatingSystemInfo(const std::filesystem::path& osReleasePath) {
  const auto text = readWholeFile(osReleasePath, kOsReleaseLimit);
  return withDistribution(text ? parseOsRelease(*text) : std::map<std::string, std::string>{});
}

OperatingSystemInfo operatingSystemInfo() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    // The first readable file is used alone, even if it lacks some keys; the two files are not
    // merged.
    if (const auto text = readWholeFile(path, kOsReleaseLimit)) {
      return withDistribution(parseOsRelease(*text));
    }
  }
  return withDistribution({});
}

}  // namespace platform::system
