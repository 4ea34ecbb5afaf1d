#include "tests/support/peer.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "tests/support/temp_dir.h"

namespace pexamo::test {

void failPeerStart(std::string_view peer, std::string_view reason,
                   const std::filesystem::path& logFile) {
  std::string log;
  try {
    log = readFile(logFile);
  } catch (const std::system_error& error) {
    log = std::string("(no log: ") + error.what() + ")";
  }
  std::string message = std::string(peer) + " did not start: " + std::string(reason) + "\n--- " +
                        logFile.string() + " ---\n" + log;
  if (!message.empty() && message.back() != '\n') message += '\n';
  message += "--- end of log ---";
  std::fprintf(stderr, "%s\n", message.c_str());
  throw PeerStartError(message);
}

std::filesystem::path supportSourceDir() {
#ifdef PEXAMO_SOURCE_DIR
  const std::filesystem::path built = std::filesystem::path(PEXAMO_SOURCE_DIR) / "tests/support";
  std::error_code ec;
  if (std::filesystem::is_directory(built, ec)) return built;
#endif
  // A test binary run from another checkout than the one it was built from.
  if (const char* root = std::getenv("PEXAMO_SOURCE_DIR"); root != nullptr && root[0] == '/') {
    return std::filesystem::path(root) / "tests/support";
  }
  throw std::runtime_error("cannot find tests/support: set PEXAMO_SOURCE_DIR");
}

bool onInitialThread() {
  return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
}

}  // namespace pexamo::test
