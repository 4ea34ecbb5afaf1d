/*
 * Inspects and parks threads through their kernel ids. Run state, signal masks and switch counts
 * are parsed from text files under /proc/self/task, while names, thread lists and the actual
 * parking come from the crash recorder's helpers. Each query reads afresh and keeps nothing in the
 * handle, so an answer can be outdated as soon as it returns. Failed reads yield values that steer
 * a caller away from the thread: idle, not accepting suspension, or not read.
 */
#include "telemetry/rurere/performance/profiling/mach_thread.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"
#include "telemetry/rurere_crash/recording/tools/threads.h"

namespace rurere::profiling {
namespace {

// How long a thread that accepts the signal may take to park.
constexpr long kSuspendParkTimeoutNanoseconds = 20L * 1000 * 1000;

// Reads /proc/self/task/<tid>/<file> into buffer; the bytes read, or -1.
ssize_t readTaskFile(std::uint32_t tid, const char* file, char* buffer, std::size_t size) {
  char path[64] = "/proc/self/task/";
  std::size_t length = std::strlen(path);
  // The digits must end 16 bytes before the end of the buffer, which leaves room for the slash, a
  // short file name and the terminator. For tid 1234 and "stat" the path becomes
  // /proc/self/task/1234/stat.
  const auto converted = std::to_chars(path + length, path + sizeof path - 16, tid);
  length = static_cast<std::size_t>(converted.ptr - path);
  path[length++] = '/';
  std::strncpy(path + length, file, sizeof path - length - 1);
  const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return -1;
  ssize_t total = 0;
  // One byte is kept back for the terminator, so a longer file is cut to size - 1 bytes. An
  // interrupted read is retried; any other error ends the loop with what has arrived so far,
  // possibly 0 bytes, which is why callers test for <= 0 and not just -1.
  while (static_cast<std::size_t>(total) < size - 1) {
    const ssize_t got =
        ::read(descriptor, buffer + total, size - 1 - static_cast<std::size_t>(total));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += got;
  }
  ::close(descriptor);
  buffer[total] = '\0';
  return total;
}

// The unsigned number, in `base`, on the status line that starts with key.
bool statusNumber(std::string_view status, std::string_view key, int base, std::uint64_t* value) {
  // Takes the first occurrence of key anywhere in the text; a key that is also the tail of another
  // field's name needs a leading newline to tie it to a line start.
  const auto at = status.find(key);
  if (at == std::string_view::npos) return false;
  auto begin = status.data() + at + key.size();
  const auto end = status.data() + status.size();
  while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
  // from_chars skips no blanks itself, hence the loop above, and it stops at the first character
  // that is not a digit in this base. In base 16, "0000000000000200" gives 512.
  return std::from_chars(begin, end, *value, base).ec == std::errc{};
}

// The hexadecimal signal mask on the status line that starts with key.
bool signalMask(std::string_view status, std::string_view key, std::uint64_t* mask) {
  return statusNumber(status, key, 16, mask);
}

// The unsigned decimal value on the status line that starts with key.
bool decimalField(std::string_view status, std::string_view key, std::uint64_t* value) {
  return statusNumber(status, key, 10, value);
}

}  // namespace

MachThread MachThread::current() {
  return MachThread(static_cast<std::uint32_t>(current_mach_thread()));
}

std::pair<MachThread, std::vector<MachThread>> MachThread::all_except_current() {
  const MachThread self = current();
  std::vector<rurerecrash_thread_t> listed(256);
  int total = 0;
  int count = 0;
  for (;;) {
    count = rurerecrash_list_threads(listed.data(), static_cast<int>(listed.size()), &total);
    // The list is complete only if the total fits the buffer. With 300 threads the first pass sees
    // 300 > 256, grows to 364 and lists again; the 64 spare entries allow for threads that start
    // in between.
    if (count < 0 || total <= static_cast<int>(listed.size())) break;
    listed.resize(static_cast<std::size_t>(total) + 64);
  }
  std::vector<MachThread> others;
  if (count <= 0) return {self, others};
  others.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto port = static_cast<std::uint32_t>(listed[static_cast<std::size_t>(i)]);
    if (port != self.port()) others.emplace_back(port);
  }
  return {self, others};
}

std::string MachThread::name() const {
  if (port_ == 0) return {};
  char buffer[64] = {};
  if (!mach_thread_name(static_cast<rurerecrash_thread_t>(port_), buffer, sizeof buffer)) return {};
  return buffer;
}

std::int32_t MachThread::priority() const {
  // For sched_getparam the id 0 means the calling thread, so an empty handle would otherwise
  // report the caller's priority.
  if (port_ == 0) return -1;
  sched_param parameters{};
  // Ordinary Linux scheduling policies report priority 0, so 0 is a valid answer and only -1 marks
  // a failure.
  if (::sched_getparam(static_cast<pid_t>(port_), &parameters) != 0) return -1;
  return parameters.sched_priority;
}

bool MachThread::is_idle() const {
  // An empty handle, an unreadable file and a malformed line all count as idle, so a thread that
  // has exited is passed over.
  if (port_ == 0) return true;
  std::array<char, 512> stat{};
  const ssize_t length = readTaskFile(port_, "stat", stat.data(), stat.size());
  if (length <= 0) return true;
  // "tid (name) S ...": the name may hold anything, so look after its last ')'.
  const std::string_view text(stat.data(), static_cast<std::size_t>(length));
  const auto close = text.rfind(')');
  // The state letter stands two places after the last ')'. In "7 (a) b) R 1" that bracket is at
  // index 7 and the 'R' at index 9; searching for the first ')' would give 'b'.
  if (close == std::string_view::npos || close + 2 >= text.size()) return true;
  return text[close + 2] != 'R';
}

bool MachThread::accepts_suspension() const {
  const int signal = rurerecrashmc_suspension_signal();
  // Signal 0 means there is no suspension signal. It must be ruled out here because the shift
  // below would otherwise be by -1, which is undefined.
  if (port_ == 0 || signal == 0) return false;
  std::array<char, 2048> status{};
  const ssize_t length = readTaskFile(port_, "status", status.data(), status.size());
  if (length <= 0) return false;
  const std::string_view text(status.data(), static_cast<std::size_t>(length));
  std::uint64_t blocked = 0;
  std::uint64_t pending = 0;
  if (!signalMask(text, "SigBlk:", &blocked) || !signalMask(text, "SigPnd:", &pending)) {
    return false;
  }
  // Signal n is bit n - 1 of the masks: signal 10 is tested with 0x200. SigPnd covers signals
  // pending for this one thread, not those pending for the whole process.
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  return (blocked & bit) == 0 && (pending & bit) == 0;
}

// Fills the result step by step and sets read last. On an early return some fields, such as state,
// may already hold values, so callers have to check read before they use the rest. Without a
// suspension signal the state and counts are still read, and acceptsSuspension stays false.
TaskStatus MachThread::status() const {
  TaskStatus result;
  const int signal = rurerecrashmc_suspension_signal();
  if (port_ == 0) return result;
  std::array<char, 4096> buffer{};
  const ssize_t length = readTaskFile(port_, "status", buffer.data(), buffer.size());
  if (length <= 0) return result;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(length));
  const auto state = text.find("State:");
  if (state == std::string_view::npos) return result;
  auto at = state + 6;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at >= text.size()) return result;
  result.state = text[at];
  std::uint64_t blocked = 0;
  std::uint64_t pending = 0;
  if (signal != 0 && signalMask(text, "SigBlk:", &blocked) &&
      signalMask(text, "SigPnd:", &pending)) {
    const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
    result.acceptsSuspension = (blocked & bit) == 0 && (pending & bit) == 0;
  }
  // The leading newline matters: "voluntary_ctxt_switches:" is also the tail of
  // "nonvoluntary_ctxt_switches:", and a bare search could match the wrong line.
  if (!decimalField(text, "\nvoluntary_ctxt_switches:", &result.voluntarySwitches) ||
      !decimalField(text, "\nnonvoluntary_ctxt_switches:", &result.involuntarySwitches)) {
    return result;
  }
  result.read = true;
  return result;
}

bool MachThread::suspend(RurereCrashCPUState* state) const {
  if (port_ == 0) return false;
  return rurerecrashmc_suspend_one_thread(static_cast<rurerecrash_thread_t>(port_), state,
                                          kSuspendParkTimeoutNanoseconds);
}

void MachThread::resume() const {
  // The recorder's call takes no thread id, so this must only follow a successful suspend() on the
  // same handle.
  if (port_ != 0) rurerecrashmc_resume_one_thread();
}

}  // namespace rurere::profiling
