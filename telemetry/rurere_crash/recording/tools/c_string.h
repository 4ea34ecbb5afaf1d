// An immutable zero-terminated byte string, owned by the object.
//
// Not for the fatal path (it allocates). Safe to read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace rurere {

class RurereCrashCString final {
 public:
  static std::shared_ptr<RurereCrashCString> stringWithString(std::string_view text);
  static std::shared_ptr<RurereCrashCString> stringWithCString(const char* text);
  static std::shared_ptr<RurereCrashCString> stringWithData(const std::vector<std::uint8_t>& data);
  static std::shared_ptr<RurereCrashCString> stringWithData(const char* bytes, std::size_t length);

  RurereCrashCString(const char* bytes, std::size_t length);

  // Bytes without the terminating zero.
  std::size_t length() const noexcept { return length_; }
  // Zero-terminated; never null.
  const char* bytes() const noexcept { return bytes_.get(); }

 private:
  std::size_t length_;
  std::unique_ptr<char[]> bytes_;
};

}  // namespace rurere
