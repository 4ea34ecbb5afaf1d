// The operating system: kernel (uname), distribution (os-release) and versions.
// All functions are thread-safe; the values are read on each call.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace platform::system {

// A version as three numbers. On Linux this is the kernel's version, taken from
// the leading numbers of the uname release ("6.1.0-18-amd64" gives 6.1.0,
// "5.15" gives 5.15.0): the distribution's version is not numeric in general
// ("12", "24.04", "rolling") while the kernel's always is.
struct OperatingSystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;

  // Always three parts: "6.1.0".
  std::string toString() const;
  // Without a zero patch: "6.1" for 6.1.0, "6.1.7" for 6.1.7.
  std::string toShortString() const;

  friend bool operator==(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

// Parses the leading "major[.minor[.patch]]" numbers of a release text; what
// follows them ("-18-amd64", "+", "rc1") is ignored. Missing parts are 0.
OperatingSystemVersion parseOperatingSystemVersion(std::string_view release);

// The facts of the running system.
struct OperatingSystemInfo {
  std::string kernelName;        // uname sysname: "Linux"
  std::string kernelRelease;     // uname release: "6.1.0-18-amd64"
  std::string kernelVersion;     // uname version: "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 ..."
  std::string machine;           // uname machine: "x86_64", "aarch64"
  std::string distributionId;    // os-release ID: "debian"; empty when unknown
  std::string distributionName;  // os-release NAME: "Debian GNU/Linux"
  std::string distributionPrettyName;  // os-release PRETTY_NAME (or NAME VERSION)
  std::string distributionVersion;     // os-release VERSION_ID: "12"
  OperatingSystemVersion version;      // the kernel's, see above

  // The distribution's name when known, else the kernel name.
  std::string name() const;
  // Human-readable version with name, version and build, e.g.
  // "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64"; without a known
  // distribution "Linux 6.1.0-18-amd64".
  std::string versionText() const;
};

// Reads uname and os-release: /etc/os-release, else /usr/lib/os-release, or the
// file given. A missing or unreadable file leaves the distribution fields empty.
OperatingSystemInfo operatingSystemInfo();
OperatingSystemInfo operatingSystemInfo(const std::filesystem::path& osReleasePath);

// The key/value pairs of an os-release file (shell-style quoting, comments).
std::map<std::string, std::string> parseOsRelease(std::string_view text);

}  // namespace platform::system
