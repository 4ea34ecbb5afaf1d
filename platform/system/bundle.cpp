/*
 * Keeps the process's single bundle record behind a mutex and hands out copies. The first read
 * stores the defaults if nothing has been set, and a later setMainBundle() replaces the record as
 * a whole. Copies taken earlier do not change, so code that reads before the app sets its record
 * keeps the defaults it saw.
 */
#include "platform/system/bundle.h"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "pexamo/deployment.h"
#include "platform/runtime/no_destructor.h"

namespace platform::system {
namespace {

struct BundleState {
  std::mutex mutex;
  std::optional<BundleInfo> bundle;
};

// Never destroyed: transfer threads and queue workers still running while
// the process exits read the bundle (the User-Agent, the release name).
BundleState& state() {
  static NoDestructor<BundleState> instance;
  return instance.get();
}

}  // namespace

std::filesystem::path executablePath() {
  std::vector<char> buffer(4096);
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink neither terminates the string nor reports truncation. A result that fills the
    // buffer may therefore be cut off, and only a shorter one is accepted.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      std::string_view path(buffer.data(), static_cast<std::size_t>(n));
      // The kernel marks an executable replaced or removed since the start.
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
      return std::filesystem::path(path);
    }
    // The buffer doubles from 4096 to 65536 bytes; a path that fills even the last size gives an
    // empty result.
    if (buffer.size() >= (1u << 16)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

BundleInfo defaultMainBundle() {
  BundleInfo bundle;
  bundle.executablePath = executablePath();
  bundle.executableName = bundle.executablePath.filename().string();
  bundle.name = bundle.executableName;
  bundle.displayName = bundle.executableName;
  bundle.shortVersion = std::string(pexamo::deployment::kVersion);
  bundle.buildNumber = std::string(pexamo::deployment::kVersion);
  return bundle;
}

BundleInfo mainBundle() {
  auto& s = state();
  const std::lock_guard lock(s.mutex);
  // Runs with the mutex held, so defaultMainBundle() must not call mainBundle() or take this lock.
  if (!s.bundle) s.bundle = defaultMainBundle();
  return *s.bundle;
}

void setMainBundle(BundleInfo bundle) {
  // The order matters, as each fallback uses the field filled before it. Given only the path
  // /opt/x/tool, the executable name, name and display name all become "tool". The identifier and
  // both versions stay as passed, even when empty.
  if (bundle.executablePath.empty()) bundle.executablePath = executablePath();
  if (bundle.executableName.empty())
    bundle.executableName = bundle.executablePath.filename().string();
  if (bundle.name.empty()) bundle.name = bundle.executableName;
  if (bundle.displayName.empty()) bundle.displayName = bundle.name;
  auto& s = state();
  const std::lock_guard lock(s.mutex);
  s.bundle = std::move(bundle);
}

}  // namespace platform::system
