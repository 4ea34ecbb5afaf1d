// Arbitrary bytes through the crash recorder's JSON reader: the plain
// decoder with small buffers, the embedding into an encoder (from memory and
// from a file), and the object-level codec. None may crash; embedding with
// closeLastContainer must always leave balanced containers.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "telemetry/rurere_crash/recording/tools/json.h"
#include "telemetry/rurere_crash/recording/tools/json_codec.h"

namespace {

int ignoreElement(const char*, void*) { return 0; }

// The entries are positional, so their order must match the struct's fields. Each returns 0, so a
// nonzero decode result never starts in a callback.
const RurereCrashJSONDecodeCallbacks kIgnoreAll = {
    [](const char*, bool, void*) { return 0; },
    [](const char*, double, void*) { return 0; },
    [](const char*, std::int64_t, void*) { return 0; },
    [](const char*, std::uint64_t, void*) { return 0; },
    ignoreElement,
    [](const char*, const char*, void*) { return 0; },
    ignoreElement,
    ignoreElement,
    [](void*) { return 0; },
    [](void*) { return 0; },
};

// userData must be the std::string whose address json_begin_encode was given.
int append(const char* data, int length, void* userData) {
  static_cast<std::string*>(userData)->append(data, static_cast<std::size_t>(length));
  return 0;
}

// Level 1 is the object opened by json_begin_object, still open; a higher level means an embedded
// container was left unclosed.
void checkBalanced(const RurereCrashJSONEncodeContext& context) {
  if (context.containerLevel != 1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* text = reinterpret_cast<const char*>(data);
  const int length = static_cast<int>(size);

  // The array stays at 4000 bytes; only the length told to the decoder shrinks.
  for (const int bufferLength : {8, 64, 4000}) {
    char buffer[4000];
    int offset = 0;
    const int result = json_decode(text, length, buffer, bufferLength, &kIgnoreAll, nullptr, &offset);
    // An offset equal to length is accepted, as input may fail at its very end.
    if (result != 0 && (offset < 0 || offset > length)) abort();
  }

  std::string output;
  RurereCrashJSONEncodeContext context;
  json_begin_encode(&context, size % 2 == 0, append, &output);
  json_begin_object(&context, nullptr);
  // The result is ignored because malformed text must leave the containers balanced too.
  json_add_json_element(&context, "embedded", text, length, true);
  checkBalanced(context);

  char path[] = "/tmp/rurere-json-fuzz-XXXXXX";
  // mkstemp rewrites the X's in place, so path must be a writable array.
  const int fd = ::mkstemp(path);
  if (fd >= 0) {
    if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
      json_add_json_from_file(&context, "file", path, true);
      checkBalanced(context);
    }
    ::close(fd);
    ::unlink(path);
  }
  json_end_encode(&context);

  // The size picks the options, so an input replays identically: 13 bytes decode with 5 and encode
  // with 1.
  const auto decoded = rurere::RurereCrashJSONCodec::decode(std::string_view(text, size), size % 8);
  if (decoded) (void)rurere::RurereCrashJSONCodec::encode(*decoded, size % 4);
  return 0;
}
