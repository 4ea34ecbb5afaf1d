// SecureCoder: turns the plain bytes of a stored value into the bytes written
// to a session file, and back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::auth {

using Bytes = std::vector<std::uint8_t>;

// What a coder may mix into its key besides the storage key.
struct SecureCodingContext {
  std::string clientID;
};

// For a given storage key and context, decode() accepts what encode()
// produced. Both throw the coder's typed error on failure and may block on
// the Secret Service. Coders hold no state that changes: any thread may call
// them, also at the same time.
class SecureCoder {
 public:
  virtual ~SecureCoder() = default;
  virtual Bytes encode(std::span<const std::uint8_t> plain, std::string_view key,
                       const SecureCodingContext& context) const = 0;
  virtual Bytes decode(std::span<const std::uint8_t> encoded, std::string_view key,
                       const SecureCodingContext& context) const = 0;
};

}  // namespace varnel::auth
