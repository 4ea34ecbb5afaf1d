/*
 * Makes random UUIDs and writes UUID bytes as text. crash_event_id fills 16 bytes through
 * randomBytes, stamps the version and variant bits, and hands them to uuid_bytes_to_text. The
 * sources in randomBytes share one fill count, so each continues where the previous one stopped.
 */
#include "telemetry/rurere_crash/recording/tools/identifiers.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "telemetry/rurere_crash/recording/tools/format.h"

namespace {

void randomBytes(std::uint8_t* bytes, std::size_t count) {
  std::size_t filled = 0;
  while (filled < count) {
    // GRND_NONBLOCK makes the call fail instead of waiting while the kernel's pool is not ready;
    // the loop then ends and the next source takes over.
    const ssize_t got = ::getrandom(bytes + filled, count - filled, GRND_NONBLOCK);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled < count) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (filled < count) {
        const ssize_t got = ::read(fd, bytes + filled, count - filled);
        if (got < 0 && errno == EINTR) continue;
        // End of file stops the loop as an error does, since a read of 0 would otherwise repeat
        // forever.
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
      }
      ::close(fd);
    }
  }
  if (filled < count) {
    // Unique within the process at least: the clock, the process and a counter.
    static std::atomic<std::uint64_t> counter{0};
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The counter separates calls that see the same clock reading in the same process.
    std::uint64_t state = static_cast<std::uint64_t>(now.tv_sec) * 1000000007u +
                          static_cast<std::uint64_t>(now.tv_nsec) +
                          (static_cast<std::uint64_t>(::getpid()) << 32) +
                          counter.fetch_add(1) * 0x9E3779B97F4A7C15u;
    for (std::size_t i = filled; i < count; ++i) {
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      bytes[i] = static_cast<std::uint8_t>((state * 0x2545F4914F6CDD1Du) >> 56);
    }
  }
}

}  // namespace

void uuid_bytes_to_text(const std::uint8_t* uuidBytes16, char* buffer37) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char* out = buffer37;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = kDigits[uuidBytes16[i] >> 4];
    *out++ = kDigits[uuidBytes16[i] & 0x0F];
  }
  *out = '\0';
}

void crash_event_id(char* buffer37) {
  std::uint8_t bytes[16];
  randomBytes(bytes, sizeof bytes);
  // The high four bits become 4 for the version, so 0xAB turns into 0x4B. In byte 8 the top two
  // bits become 10, so 0xFF turns into 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  uuid_bytes_to_text(bytes, buffer37);
}
