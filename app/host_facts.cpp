/*
 * Gathers the machine and user facts for the session token request from the system layer. The OS
 * version takes its own path: the os-release text is read with a size cap, parsed into fields, and
 * its VERSION_ID normalized, with the kernel's version as the last resort.
 */
#include "app/host_facts.h"

#include <fstream>

#include "app/device_identifier.h"
#include "platform/system/host.h"
#include "platform/system/languages.h"
#include "platform/system/os_info.h"

namespace pexamo {
namespace {

// Returns at most the first 64 KiB; a file that cannot be opened gives an empty text, just as an
// empty file does.
std::string readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  constexpr std::size_t kLimit = 64 * 1024;
  text.resize(kLimit);
  in.read(text.data(), static_cast<std::streamsize>(kLimit));
  // A shorter file ends the read early and sets the stream's fail state, but gcount still tells
  // how many bytes arrived, so the text is cut to those.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string osReleaseText(const std::filesystem::path& path) {
  std::string text = readSmallFile(path);
  // The system's fallback location, as os-release readers use it.
  if (text.empty() && path == "/etc/os-release") text = readSmallFile("/usr/lib/os-release");
  return text;
}

}  // namespace

std::optional<std::string> threePartVersion(std::string_view versionId) {
  // Checked before parsing so that a VERSION_ID such as "rolling" yields nullopt and the caller
  // falls back to the kernel's version.
  if (versionId.empty() || versionId.front() < '0' || versionId.front() > '9') return std::nullopt;
  return platform::system::parseOperatingSystemVersion(versionId).toString();
}

std::string customerApiOsVersion(std::string_view osReleaseText) {
  const auto fields = platform::system::parseOsRelease(osReleaseText);
  if (const auto found = fields.find("VERSION_ID"); found != fields.end()) {
    if (auto version = threePartVersion(found->second)) return *version;
  }
  return platform::system::operatingSystemInfo().version.toString();
}

SessionTokenFacts currentSessionTokenFacts(const std::filesystem::path& osReleasePath) {
  return SessionTokenFacts{
      .hardwareUUID = hardwareUUID(),
      .hostName = platform::system::hostName(),
      .hostUserName = platform::system::userName(),
      .osLocale = platform::system::currentLocaleIdentifier(),
      .osVersion = customerApiOsVersion(osReleaseText(osReleasePath)),
  };
}

}  // namespace pexamo
