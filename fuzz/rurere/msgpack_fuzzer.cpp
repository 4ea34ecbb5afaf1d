// Arbitrary bytes as the entries of a MessagePack map: a count byte, then per
// entry a key length byte, the key, a two-byte value length and the value.
// The serializer must refuse exactly the maps its markers cannot describe or
// that hold an empty value, and otherwise write a map that decodes back to
// the entries.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "telemetry/rurere/transport/msgpack_serializer.h"

namespace {

using Data = std::vector<std::uint8_t>;

const std::filesystem::path& outputFile() {
  static const std::filesystem::path path = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "rurere-msgpack-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern) / "out.dat";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t pos = 0;
  const std::size_t count = data[pos++] % 18;
  rurere::RurereMsgPackSerializer::Entries entries;
  std::vector<std::pair<std::string, Data>> expected;
  bool writable = count <= 15;
  for (std::size_t i = 0; i < count; ++i) {
    if (pos + 1 > size) return 0;
    const std::size_t keyLength = data[pos++];
    if (pos + keyLength + 2 > size) return 0;
    std::string key(reinterpret_cast<const char*>(data + pos), keyLength);
    pos += keyLength;
    // Long keys come from repeating the key up to twice.
    if (keyLength > 200) key += key.substr(0, keyLength - 200);
    const std::size_t valueLength = static_cast<std::size_t>(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (pos + valueLength > size) return 0;
    Data value(data + pos, data + pos + valueLength);
    pos += valueLength;
    if (key.size() > 255 || value.empty()) writable = false;
    entries.emplace_back(key, std::make_shared<const rurere::RurereStreamableData>(value));
    expected.emplace_back(std::move(key), std::move(value));
  }

  const bool written =
      rurere::RurereMsgPackSerializer::serializeDictionaryToMessagePack(entries, outputFile());
  if (written != writable) std::abort();
  if (!written) return 0;

  std::ifstream file(outputFile(), std::ios::binary);
  const Data out((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  if (out.empty() || out[at++] != (0x80 | expected.size())) std::abort();
  for (const auto& [key, value] : expected) {
    if (at + 2 > out.size() || out[at] != 0xD9 || out[at + 1] != key.size()) std::abort();
    at += 2;
    if (std::string(out.begin() + at, out.begin() + at + key.size()) != key) std::abort();
    at += key.size();
    if (at + 5 > out.size() || out[at] != 0xC6) std::abort();
    const std::size_t length = static_cast<std::size_t>(out[at + 1]) << 24 |
                               static_cast<std::size_t>(out[at + 2]) << 16 |
                               static_cast<std::size_t>(out[at + 3]) << 8 | out[at + 4];
    at += 5;
    if (length != value.size() || at + length > out.size()) std::abort();
    if (!std::equal(value.begin(), value.end(), out.begin() + at)) std::abort();
    at += length;
  }
  if (at != out.size()) std::abort();
  return 0;
}
