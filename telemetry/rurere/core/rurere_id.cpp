/*
 * Creates, parses and prints 16-byte identifiers. Random construction fills the bytes from the
 * kernel and then stamps the version and variant bits, while parsing brings both accepted text
 * forms to the dashed one and decodes that. A replaceable "empty" value lives in a mutex-guarded
 * holder shared by the process.
 */
#include "telemetry/rurere/core/rurere_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/runtime/no_destructor.h"

namespace rurere {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The standard 8-4-4-4-12 form only.
std::optional<RurereId::Bytes> parseStandard(std::string_view text) {
  // With 36 characters and four fixed dashes, exactly 32 digits remain, so the loop fills the 16
  // bytes and cannot write past them.
  if (text.size() != 36) return std::nullopt;
  RurereId::Bytes bytes{};
  std::size_t out = 0;
  // Holds the first digit of a pair until its partner arrives, -1 meaning none is pending. For
  // "4f", 4 is kept, then 4 << 4 | 15 stores 0x4f.
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dashPosition = i == 8 || i == 13 || i == 18 || i == 23;
    if (dashPosition) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hexValue(text[i]);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      bytes[out++] = static_cast<std::uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  return bytes;
}

struct EmptyHolder {
  std::mutex mutex;
  // The explicit zero bytes matter: a default-constructed RurereId would be random.
  RurereId value{RurereId::Bytes{}};
};

EmptyHolder& emptyHolder() {
  static platform::NoDestructor<EmptyHolder> holder;  // used from any thread, also at exit
  return holder.get();
}

}  // namespace

RurereId::RurereId() {
  std::size_t filled = 0;
  while (filled < uuid_.size()) {
    // getrandom may deliver fewer bytes than asked, so each pass requests only the rest, and a
    // call interrupted by a signal is repeated.
    const ssize_t n = getrandom(uuid_.data() + filled, uuid_.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  // Only the high nibble changes: 0xAB becomes 0x4B. The next line replaces the top two bits, so
  // 0xFF becomes 0xBF.
  uuid_[6] = static_cast<std::uint8_t>((uuid_[6] & 0x0F) | 0x40);  // version 4
  uuid_[8] = static_cast<std::uint8_t>((uuid_[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

RurereId RurereId::initWithUUIDString(std::string_view text) {
  if (auto bytes = parseStandard(text)) return RurereId(*bytes);
  // Only ASCII texts can be 32 hexadecimal digits, so counting bytes here
  // decides the same cases as counting user-perceived characters.
  if (text.size() == 32) {
    // Dashes go in after 8, 12, 16 and 20 digits, which puts them at indexes 8, 13, 18 and 23
    // where parseStandard expects them.
    std::string dashed;
    dashed.reserve(36);
    dashed.append(text.substr(0, 8)).push_back('-');
    dashed.append(text.substr(8, 4)).push_back('-');
    dashed.append(text.substr(12, 4)).push_back('-');
    dashed.append(text.substr(16, 4)).push_back('-');
    dashed.append(text.substr(20, 12));
    if (auto bytes = parseStandard(dashed)) return RurereId(*bytes);
  }
  return RurereId(Bytes{});
}

std::string RurereId::rurereIdString() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(32, '0');
  for (std::size_t i = 0; i < uuid_.size(); ++i) {
    text[2 * i] = kDigits[uuid_[i] >> 4];
    text[2 * i + 1] = kDigits[uuid_[i] & 0x0F];
  }
  return text;
}

RurereId RurereId::empty() {
  auto& holder = emptyHolder();
  const std::lock_guard lock(holder.mutex);
  return holder.value;
}

void RurereId::setEmpty(const RurereId& id) {
  auto& holder = emptyHolder();
  const std::lock_guard lock(holder.mutex);
  holder.value = id;
}

std::size_t RurereId::hash() const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, uuid_.data(), 8);
  std::memcpy(&b, uuid_.data() + 8, 8);
  // The odd multiplier keeps the halves from cancelling: with a plain XOR, every id whose two
  // halves are equal would hash alike.
  return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

}  // namespace rurere
