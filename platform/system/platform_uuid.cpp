/*
 * Derives a UUID text from the systemd machine id. The file's text is trimmed, checked,
 * lower-cased and hashed with the key, and the front of the digest is formatted. Failures give an
 * empty string, which platformUuid() takes as the signal to try its next path.
 */
#include "platform/system/platform_uuid.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <span>

#include "pexamo/deployment.h"
#include "platform/crypto/openssl_exit.h"
#include "platform/system/file_io.h"
#include "platform/system/text_util.h"
#include "platform/system/uuid_text.h"

namespace platform::system {
namespace {

bool isMachineId(std::string_view id) {
  if (id.size() != 32) return false;
  for (const char c : id) {
    const char lower = detail::asciiLower(c);
    if (!detail::isAsciiDigit(c) && !(lower >= 'a' && lower <= 'f')) return false;
  }
  return true;
}

}  // namespace

std::string platformUuidFromMachineId(std::string_view machineId, std::string_view key) {
  machineId = detail::trim(machineId);
  if (!isMachineId(machineId)) return {};
  // The id is hashed in its canonical lower-case form.
  std::string canonical(machineId);
  // Different letter case would otherwise give different digests for the same id.
  for (char& c : canonical) c = detail::asciiLower(c);

  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int digestLength = 0;
  // HMAC returns null on failure. SHA-256 yields 32 bytes, so a successful call fills the 16 that
  // the span below reads.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest,
           &digestLength) == nullptr ||
      digestLength < 16) {
    return {};
  }
  return uuidText(std::span<const std::uint8_t, 16>(digest, 16));
}

std::string platformUuid(const std::filesystem::path& machineIdPath) {
  const auto id = readWholeFile(machineIdPath, 4096);
  if (!id) return {};
  return platformUuidFromMachineId(*id, pexamo::deployment::kHardwareUuidKey);
}

std::string platformUuid() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto uuid = platformUuid(path);
    // A file that exists but holds no valid id also leads on to the next path.
    if (!uuid.empty()) return uuid;
  }
  return {};
}

}  // namespace platform::system
