/*
 * Reports a failed peer start with its log and answers where the scripts live and which thread is
 * running. An unreadable log is replaced by a note, so the original reason still reaches the
 * caller.
 */
#include "tests/support/peer.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "tests/support/built_file.h"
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
  return std::filesystem::path(sourceDir()) / "tests/support";
}

bool onInitialThread() {
  // On Linux the initial thread's id equals the process id, while other threads have ids of their
  // own.
  return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
}

}  // namespace pexamo::test
