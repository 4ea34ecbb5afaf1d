#include "telemetry/rurere/sessions/termination_request.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "telemetry/rurere_crash/recording/tools/date_text.h"

namespace rurere {
namespace {

constexpr std::size_t kMaxPath = 4096;

std::mutex g_mutex;
bool g_installed = false;
// The path the handler writes; published by the flag after it is copied.
char g_path[kMaxPath];
std::atomic<bool> g_watching{false};
// The process that watches: a child of fork() inherits the handler and the
// path, but the session and the file are its parent's.
std::atomic<pid_t> g_watcher{0};

void putDigits(char* out, std::int64_t value, int width) {
  for (int index = width - 1; index >= 0; --index) {
    out[index] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of a UTC time, without the C library's
// (locale-reading, locking) formatting.
void isoDate(const timespec& time, char out[25]) {
  const RurereCrashUTCFields f = utc_fields(time.tv_sec);
  const std::int64_t year = f.year, month = f.month, day = f.day, rest = f.secondOfDay;
  putDigits(out, year, 4);
  out[4] = '-';
  putDigits(out + 5, month, 2);
  out[7] = '-';
  putDigits(out + 8, day, 2);
  out[10] = 'T';
  putDigits(out + 11, rest / 3600, 2);
  out[13] = ':';
  putDigits(out + 14, rest / 60 % 60, 2);
  out[16] = ':';
  putDigits(out + 17, rest % 60, 2);
  out[19] = '.';
  putDigits(out + 20, time.tv_nsec / 1000000, 3);
  out[23] = 'Z';
  out[24] = '\0';
}

void onTerminationRequest(int signal) {
  const int savedErrno = errno;
  if (g_watching.load() && g_watcher.load() == ::getpid()) {
    // A time the app left the foreground, noted earlier, stays: the session
    // ended then.
    const int fd = ::open(g_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      char text[25];
      isoDate(now, text);
      const char* data = text;
      std::size_t left = 24;
      while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        data += written;
        left -= static_cast<std::size_t>(written);
      }
      ::close(fd);
    }
  }
  // A handler installed after this one that chains to it finishes its own
  // shutdown: the request was noted, nothing more.
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
      current.sa_handler != onTerminationRequest) {
    errno = savedErrno;
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  errno = savedErrno;
  ::raise(signal);
}

}  // namespace

void watchTerminationRequest(const std::string& lastInForegroundFilePath) {
  const std::lock_guard lock(g_mutex);
  if (lastInForegroundFilePath.empty() || lastInForegroundFilePath.size() >= kMaxPath) return;
  g_watching.store(false);
  std::memcpy(g_path, lastInForegroundFilePath.c_str(), lastInForegroundFilePath.size() + 1);
  g_watcher.store(::getpid());
  if (!g_installed) {
    struct sigaction current {};
    if (::sigaction(SIGTERM, nullptr, &current) != 0) return;
    const bool isDefault = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
    if (!isDefault) return;
    struct sigaction action {};
    action.sa_handler = onTerminationRequest;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    if (::sigaction(SIGTERM, &action, nullptr) != 0) return;
    g_installed = true;
  }
  g_watching.store(true);
}

void stopWatchingTerminationRequest() {
  const std::lock_guard lock(g_mutex);
  // The handler stays (another library may have installed its own over it
  // and chain to it); it only stops writing.
  g_watching.store(false);
}

}  // namespace rurere
