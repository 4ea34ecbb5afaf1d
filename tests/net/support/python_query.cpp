#include "python_query.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace pneumatic::test {
namespace {

constexpr const char* kScript =
    "import sys, urllib.parse\n"
    "text = sys.stdin.buffer.read().decode('utf-8', 'surrogateescape')\n"
    "for k, v in urllib.parse.parse_qsl(text, keep_blank_values=True, encoding='utf-8',\n"
    "                                   errors='surrogateescape'):\n"
    "    print(k.encode('utf-8', 'surrogateescape').hex() or '-',\n"
    "          v.encode('utf-8', 'surrogateescape').hex() or '-')\n";

std::string unhex(const std::string& hex) {
  if (hex == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to python failed");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

QueryPairs parseQslWithPython(const std::string& text) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {"/usr/bin/python3", "-c", kScript, nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  writeAll(in[1], text);
  ::close(in[1]);
  std::string output;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("python failed");
  QueryPairs pairs;
  std::istringstream lines(output);
  std::string key, value;
  while (lines >> key >> value) pairs.emplace_back(unhex(key), unhex(value));
  return pairs;
}

}  // namespace pneumatic::test
