// A test peer written in Python, run with the system interpreter.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pexamo::test {

struct PythonServerOptions {
  // The script; relative paths are taken from tests/support. It follows the
  // protocol of tests/support/peers/peerlib.py, which it can import.
  std::filesystem::path script;
  std::vector<std::string> arguments;  // after --port-file <file>
  EnvironmentChanges environment;
  std::string name = "python-peer";  // in messages and the temp dir's name
  std::chrono::steady_clock::duration startTimeout = std::chrono::seconds(30);
};

// Runs a Python peer script on 127.0.0.1 and waits until it accepts
// connections; stops it (its whole process group) on destruction. The script
// binds port 0 and reports the port it got, so there are no port clashes. Its
// stdout and stderr go to logFile(), which is printed if it does not start.
// Throws PeerStartError from the constructor. Accessors may be called from any
// thread; construction and destruction from one.
class PythonServer final {
 public:
  explicit PythonServer(PythonServerOptions options);
  ~PythonServer();
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  const TempDir& tempDir() const { return dir_; }
  const std::filesystem::path& logFile() const { return logFile_; }
  // Stops the peer now; the destructor does nothing more.
  ExitStatus stop() { return process_.stop(); }

 private:
  TempDir dir_;
  std::filesystem::path logFile_;
  Process process_;
  std::uint16_t port_ = 0;
};

}  // namespace pexamo::test
