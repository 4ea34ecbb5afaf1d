/*
 * Loads certificates for pinning from a directory: entries are filtered by extension, sorted, read
 * under a size limit and parsed, and whatever fails a step is dropped without an error. An empty
 * result can therefore mean a missing directory as well as unusable files.
 */
#include "net/features/server_trust_bundle.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "net/features/server_trust_operations.h"
#include "platform/system/bundle.h"
#include "platform/system/file_io.h"

namespace pneumatic::trust {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kTypes = {".cer", ".CER", ".crt", ".CRT", ".der", ".DER"};
// A certificate is a few kilobytes; a larger file is not one.
constexpr std::uintmax_t kMaximumFileSize = 1024 * 1024;

bool hasCertificateType(const fs::path& path) {
  // The match is exact, so a mixed-case ".Cer" is not found.
  const std::string extension = path.extension().string();
  return std::find(kTypes.begin(), kTypes.end(), extension) != kTypes.end();
}

std::optional<std::vector<std::uint8_t>> readSmallFile(const fs::path& path) {
  std::error_code ec;
  // Passes over directories that carry a certificate's extension; with ec, a failed query gives
  // false instead of throwing.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto text = platform::system::readWholeFile(path, kMaximumFileSize);
  if (!text) return std::nullopt;
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

}  // namespace

fs::path mainBundleCertificateDirectory() {
  const fs::path executable = platform::system::executablePath();
  if (executable.empty()) return {};
  // For /opt/app/bin/tool this gives /opt/app/share/pexamo/certs.
  return executable.parent_path().parent_path() / "share" / "pexamo" / "certs";
}

std::vector<platform::SecCertificateRef> bundleCertificates(const fs::path& directory) {
  std::vector<fs::path> paths;
  std::error_code ec;
  // A failure to open or to advance ends the loop, keeping the paths gathered so far.
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (hasCertificateType(it->path())) paths.push_back(it->path());
  }
  // Directory iteration has no specified order.
  std::sort(paths.begin(), paths.end());

  std::vector<platform::SecCertificateRef> certificates;
  for (const auto& path : paths) {
    const auto bytes = readSmallFile(path);
    if (!bytes) continue;
    if (auto certificate = platform::SecCertificate::createWithData(*bytes)) {
      certificates.push_back(std::move(certificate));
    }
  }
  return certificates;
}

std::vector<platform::SecKeyRef> bundlePublicKeys(const fs::path& directory) {
  return publicKeysOfCertificates(bundleCertificates(directory));
}

}  // namespace pneumatic::trust
