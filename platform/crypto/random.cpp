/*
 * Fills the span in chunks of at most INT_MAX bytes, because RAND_bytes takes an int length; an
 * empty span skips the loop and counts as success.
 */
#include "platform/crypto/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>

#include "platform/crypto/openssl_exit.h"

namespace platform::crypto {

int randomCopyBytes(std::span<std::uint8_t> bytes) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, INT_MAX);
    if (RAND_bytes(bytes.data() + done, static_cast<int>(chunk)) != 1) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return -1;
    }
    done += chunk;
  }
  return 0;
}

}  // namespace platform::crypto
