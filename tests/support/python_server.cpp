/*
 * Starts the peer in stages: spawn the script, wait for its port file, parse the port, then probe
 * it with connections. Both waits also watch the child, so a script that dies early fails the
 * start at once instead of using up the timeout. Each wait gets the full startTimeout, so with the
 * default 30 s the two can take 60 s together. Failures after the spawn stop the process before
 * reporting, with the log file passed along.
 */
#include "tests/support/python_server.h"

#include <charconv>

#include "tests/support/peer.h"
#include "tests/support/wait.h"

namespace pexamo::test {
namespace {

Process startPython(const PythonServerOptions& options, const std::filesystem::path& portFile,
                    const std::filesystem::path& logFile) {
  const std::filesystem::path script =
      options.script.is_absolute() ? options.script : supportSourceDir() / options.script;
  std::vector<std::string> argv{kSystemPython, script.string(), "--port-file", portFile.string()};
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  EnvironmentChanges environment{
      {"PYTHONPATH", (supportSourceDir() / "peers").string()},
      // No __pycache__ in the source tree, and nothing of the other interpreter's.
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"PYTHONNOUSERSITE", "1"},
      {"PYTHONUNBUFFERED", "1"},
      {"PYTHONHOME", std::nullopt},
      {"PYTHONSTARTUP", std::nullopt},
  };
  // Applied last, so a caller's entry replaces a default of the same name: its own PYTHONPATH
  // drops the peers directory instead of extending it.
  for (const auto& [name, value] : options.environment) environment[name] = value;
  try {
    return Process::spawn({.argv = argv,
                           .outputFile = logFile,
                           .environment = environment,
                           .workingDirectory = logFile.parent_path(),
                           .stdinLifeline = true});
  } catch (const std::system_error& error) {
    failPeerStart(options.name, error.what(), logFile);
  }
}

}  // namespace

// logFile_ is built from dir_, so dir_ must stay declared before it.
PythonServer::PythonServer(PythonServerOptions options)
    : dir_("pexamo-" + options.name), logFile_(dir_ / "peer.log") {
  const auto portFile = dir_ / "port";
  process_ = startPython(options, portFile, logFile_);
  // True for a port file or an ended child, false only on timeout; the file check below tells the
  // first two apart.
  const bool reported =
      waitUntil([&] { return std::filesystem::exists(portFile) || !process_.isRunning(); },
                options.startTimeout);
  if (!std::filesystem::exists(portFile)) {
    const auto status = process_.stop();
    failPeerStart(options.name,
                  reported ? "it " + status.describe() + " before listening"
                           : std::string("it reported no port in time"),
                  logFile_);
  }
  const std::string text = readFile(portFile);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The range check precedes the narrowing cast, which would turn 70000 into 4464.
  if (error != std::errc() || value == 0 || value > 65535) {
    process_.stop();
    failPeerStart(options.name, "it reported no valid port: " + text, logFile_);
  }
  port_ = static_cast<std::uint16_t>(value);
  // It reports the port once it listens; this guards against a script that
  // reports too early.
  if (!waitUntil([&] { return acceptsConnections(port_) || !process_.isRunning(); },
                 options.startTimeout) ||
      !process_.isRunning()) {
    process_.stop();
    failPeerStart(options.name, "it does not accept connections on its port", logFile_);
  }
}

PythonServer::~PythonServer() {
  // Ends the child while dir_, which holds its log and working directory, still exists.
  process_.stop();
}

}  // namespace pexamo::test
