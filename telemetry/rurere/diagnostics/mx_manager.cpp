/*
 * Takes JSON payload files from a spool directory and turns them into calls on a delegate. A
 * watcher thread scans the directory once, then sleeps in poll() until inotify reports a file or
 * an eventfd tells it to stop. Each scan runs through processPendingPayloads(), which decodes a
 * file completely, runs its deliveries and then removes it. deliveryMutex_ is held for the whole
 * scan and taken before mutex_, which guards the shared fields; keep that order, and keep mutex_
 * free while a delegate runs or the watcher is joined.
 */
#include "telemetry/rurere/diagnostics/mx_manager.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/dispatch/library_thread.h"
#include "platform/runtime/no_destructor.h"
#include "telemetry/rurere/core/internal_util.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/diagnostics/metric_kit_integration.h"

namespace rurere {

namespace {

namespace fs = std::filesystem;

// The leading-dot test keeps out hidden names such as ".tmp.json", whose extension is also
// ".json".
bool isPayloadName(const fs::path& path) {
  const auto name = path.filename().string();
  return path.extension() == ".json" && !name.empty() && name.front() != '.';
}

RurereDate dateOf(const nlohmann::json& payload, const char* key) {
  const auto seconds = payload.at(key).get<double>();
  // The bound stays below the roughly 9.22e9 seconds that a signed 64-bit nanosecond count can
  // hold. The error is a json exception because decodePayload() catches no other kind.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9) {
    throw nlohmann::json::other_error::create(501, std::string("bad date ") + key, nullptr);
  }
  return RurereDate(
      std::chrono::duration_cast<RurereDate::duration>(std::chrono::duration<double>(seconds)));
}

RurereMXMeasurement measurementOf(const nlohmann::json& diagnostic, const char* key) {
  const auto& value = diagnostic.at(key);
  return RurereMXMeasurement{value.at("value").get<double>(), value.at("unit").get<std::string>()};
}

// fromData() takes bytes, so the subtree is written out as text again. A missing tree and one that
// does not decode both give nullopt, and decode() skips the diagnostic.
std::optional<RurereMXCallStackTree> treeOf(const nlohmann::json& diagnostic) {
  const auto found = diagnostic.find("callStackTree");
  if (found == diagnostic.end()) return std::nullopt;
  const auto text = found->dump();
  return RurereMXCallStackTree::fromData(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size()),
      nullptr);
}

// A missing list counts as empty, but a present value of another type, null included, fails the
// whole payload. The result may refer into `payload`, which must outlive it.
const nlohmann::json& listOf(const nlohmann::json& payload, const char* key) {
  // Never destroyed: the spool watcher may still read payloads at exit.
  static const platform::NoDestructor<nlohmann::json> empty(nlohmann::json::array());
  const auto found = payload.find(key);
  if (found == payload.end()) return empty.get();
  if (!found->is_array()) {
    throw nlohmann::json::type_error::create(302, std::string(key) + " is not a list", nullptr);
  }
  return *found;
}

using Delivery = RurereMXManager::Delivery;

// Decodes the whole payload before anything is delivered, so that a payload
// that does not parse delivers nothing and is moved aside whole.
std::vector<Delivery> decode(std::string_view text, bool disableCrashDiagnostics) {
  const auto payload = nlohmann::json::parse(text);
  if (!payload.is_object()) {
    throw nlohmann::json::type_error::create(302, "payload is not an object", nullptr);
  }
  const auto begin = dateOf(payload, "timeStampBegin");
  const auto end = dateOf(payload, "timeStampEnd");
  std::vector<Delivery> out;
  for (const auto& d : listOf(payload, "crashDiagnostics")) {
    auto type = d.at("exceptionType").get<std::string>();
    auto code = d.at("exceptionCode").get<std::string>();
    auto signal = d.at("signal").get<std::string>();
    auto tree = treeOf(d);
    // The fields above are read first, so a missing one rejects the payload even when crash
    // diagnostics are disabled.
    if (!tree || disableCrashDiagnostics) continue;
    // The closure owns its strings, dates and tree, because the parsed payload is gone by the time
    // it runs.
    out.emplace_back([=, tree = std::move(*tree)](RurereMXManagerDelegate& delegate) {
      delegate.didReceiveCrashDiagnostic(type, code, signal, tree, begin, end);
    });
  }
  for (const auto& d : listOf(payload, "cpuExceptionDiagnostics")) {
    auto cpu = measurementOf(d, "totalCPUTime");
    auto sampled = measurementOf(d, "totalSampledTime");
    auto tree = treeOf(d);
    if (!tree) continue;
    out.emplace_back([=, tree = std::move(*tree)](RurereMXManagerDelegate& delegate) {
      delegate.didReceiveCpuExceptionDiagnostic(cpu, sampled, tree, begin, end);
    });
  }
  for (const auto& d : listOf(payload, "diskWriteExceptionDiagnostics")) {
    auto writes = measurementOf(d, "totalWritesCaused");
    auto tree = treeOf(d);
    if (!tree) continue;
    out.emplace_back([=, tree = std::move(*tree)](RurereMXManagerDelegate& delegate) {
      delegate.didReceiveDiskWriteExceptionDiagnostic(writes, tree, begin, end);
    });
  }
  for (const auto& d : listOf(payload, "hangDiagnostics")) {
    auto duration = measurementOf(d, "hangDuration");
    auto tree = treeOf(d);
    if (!tree) continue;
    out.emplace_back([=, tree = std::move(*tree)](RurereMXManagerDelegate& delegate) {
      delegate.didReceiveHangDiagnostic(duration, tree, begin, end);
    });
  }
  return out;
}

// Scans take regular files directly in the spool, so what lands in the subdirectory is not picked
// up again. An earlier rejected file of the same name is replaced.
void moveAside(const fs::path& path) {
  std::error_code ec;
  const auto rejected = path.parent_path() / "rejected";
  fs::create_directories(rejected, ec);
  fs::rename(path, rejected / path.filename(), ec);
  // A payload that cannot even be moved must still not be read again.
  if (ec) fs::remove(path, ec);
}

}  // namespace

RurereMXManager::RurereMXManager(bool disableCrashDiagnostics)
    : disableCrashDiagnostics(disableCrashDiagnostics) {}

// The watcher thread uses this object and must be joined first, so destruction, too, must not
// happen in a delegate callback.
RurereMXManager::~RurereMXManager() {
  pauseReports();
}

fs::path RurereMXManager::spoolDirectoryIn(const std::string& cacheDirectoryPath) {
  return fs::path(cacheDirectoryPath) / "do.vododi" / "diagnostics";
}

std::optional<std::vector<Delivery>> RurereMXManager::decodePayload(std::string_view text,
                                                                    bool disableCrashDiagnostics,
                                                                    std::string* error) {
  try {
    return decode(text, disableCrashDiagnostics);
  } catch (const nlohmann::json::exception& failure) {
    if (error) *error = failure.what();
    return std::nullopt;
  }
}

void RurereMXManager::setDelegate(std::weak_ptr<RurereMXManagerDelegate> delegate) {
  const std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void RurereMXManager::receiveReports(const fs::path& spoolDirectory) {
  const std::lock_guard lock(mutex_);
  if (watcher_.joinable()) return;
  std::error_code ec;
  fs::create_directories(spoolDirectory, ec);
  if (ec) {
    RURERE_LOG_ERROR("Could not create the diagnostics spool directory: " + ec.message());
    return;
  }
  spoolDirectory_ = spoolDirectory;
  const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // These events fire when a writer closes a file or a rename brings one in, not when a file is
  // merely created and may still be empty.
  if (inotifyFd < 0 || stopFd < 0 ||
      inotify_add_watch(inotifyFd, spoolDirectory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    RURERE_LOG_ERROR("Could not watch the diagnostics spool directory.");
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (stopFd >= 0) ::close(stopFd);
    return;
  }
  // pauseReports() closes this descriptor; the inotify one belongs to the watcher thread, which
  // closes it on leaving.
  stopFd_ = stopFd;
  // The watch is in place before the first scan, so no file falls between.
  watcher_ = platform::startLibraryThread("rurere-mx-spool", [this, inotifyFd, stopFd] {
    processPendingPayloads();
    watch(inotifyFd, stopFd);
    ::close(inotifyFd);
  });
}

void RurereMXManager::pauseReports() {
  std::thread watcher;
  int stopFd = -1;
  {
    // Only the handover is locked: joining under mutex_ could deadlock, because the watcher takes
    // it in processPendingPayloads(). A repeated call finds no thread and -1, and does nothing.
    const std::lock_guard lock(mutex_);
    watcher = std::move(watcher_);
    stopFd = std::exchange(stopFd_, -1);
  }
  if (stopFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopFd, &one, sizeof one);
  }
  if (watcher.joinable()) watcher.join();
  // Closed only after the join, since the watcher polls this descriptor until it leaves.
  if (stopFd >= 0) ::close(stopFd);
}

void RurereMXManager::watch(int inotifyFd, int stopFd) {
  std::array<char, 4096> buffer{};
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{inotifyFd, POLLIN, 0}, pollfd{stopFd, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // Drain the events; the scan below finds every file they name.
    while (::read(inotifyFd, buffer.data(), buffer.size()) > 0) {
    }
    processPendingPayloads();
  }
}

void RurereMXManager::processPendingPayloads() {
  // Serializes the watcher and direct callers, so no two threads deliver the same file at once.
  // The mutex is not recursive: a delegate callback must not call this method.
  const std::lock_guard delivery(deliveryMutex_);
  fs::path directory;
  {
    const std::lock_guard lock(mutex_);
    directory = spoolDirectory_;
  }
  if (directory.empty()) return;
  // Paths are gathered before any is processed, because processing takes files out of the
  // directory being iterated.
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    // Links are not followed: only files placed in the spool itself count.
    if (fs::is_regular_file(it->symlink_status(ec)) && isPayloadName(it->path())) {
      files.push_back(it->path());
    }
  }
  // Delivery follows the names as text, so "10.json" comes before "9.json".
  std::sort(files.begin(), files.end());
  for (const auto& file : files) processPayloadFile(file);
}

void RurereMXManager::processPayloadFile(const fs::path& path) {
  const auto text = detail::readWholeFile(path);
  if (!text) return;  // gone meanwhile
  std::string error;
  // Decoding precedes the delegate check, so a malformed payload is moved aside even when no
  // delegate is set.
  auto deliveries = decodePayload(*text, disableCrashDiagnostics, &error);
  if (!deliveries) {
    RURERE_LOG_WARNING("Diagnostics payload " + path.filename().string() +
                       " does not parse; moved aside: " + error);
    moveAside(path);
    return;
  }
  std::shared_ptr<RurereMXManagerDelegate> delegate;
  {
    const std::lock_guard lock(mutex_);
    delegate = delegate_.lock();
  }
  // Without a receiver the payload waits for the next one.
  if (!delegate) return;
  for (const auto& deliver : *deliveries) deliver(*delegate);
  // Removal follows the last callback: if the process dies midway, the file is still there and a
  // later scan delivers it again in full. A payload that yielded no deliveries is removed too.
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace rurere
