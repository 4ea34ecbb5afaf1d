/*
 * Chooses where an encoded form goes: small forms are returned as bytes, larger ones are written
 * to a freshly named file whose URL is returned. The folder is created before the form writes into
 * it, and a failure on the way leaves by exception. The random UUID keeps file names of concurrent
 * uploads apart.
 */
#include "net/features/multipart_body.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pneumatic {

std::string randomUUIDText() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from filled until all 16 are there.
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::perror("getrandom");
      std::abort();
    }
  }
  // Only the high bits are fixed: 0xAB here becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 32 digits, 4 hyphens and the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::filesystem::path multipartFormDirectory(const platform::FileManager& fileManager) {
  const std::filesystem::path base = fileManager.temporaryDirectory();
  // Joining onto an empty base would give a relative path, so the empty result is passed on for
  // the caller to test.
  if (base.empty()) return {};
  return base / "org.pneumatic.manager" / "multipart.form.data";
}

MultipartBody encodeMultipartBody(MultipartFormData& form, std::uint64_t encodingMemoryThreshold) {
  // The comparison is strict, so a form exactly at the threshold goes to a file. The length leaves
  // out boundaries and headers, so the bytes in memory can somewhat exceed the threshold.
  if (form.contentLength() < encodingMemoryThreshold) return {form.encode()};

  const auto& fileManager = form.fileManager();
  const std::filesystem::path directory = multipartFormDirectory(fileManager);
  if (directory.empty()) {
    platform::Error::posix(EACCES, "No private temporary directory could be made.").raise();
  }
  if (auto made = fileManager.createDirectory(directory, true, 0700); made.failure()) {
    made.failure()->raise();
  }
  const platform::URL file = platform::URL::fileURL(directory / randomUUIDText());
  form.writeEncodedData(file);
  return {file};
}

}  // namespace pneumatic
