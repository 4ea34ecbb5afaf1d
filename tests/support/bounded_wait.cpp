#include "tests/support/bounded_wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace pexamo::test {
namespace {

std::string seconds(Clock::duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  std::ostringstream text;
  text << static_cast<double>(ms) / 1000.0 << " s";
  return text.str();
}

std::string firstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The kernel's view of each thread: what gdb cannot give when it is missing or
// may not attach, and what it does not show (a thread stuck in the kernel).
std::string kernelView(pid_t pid) {
  std::ostringstream out;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  std::filesystem::directory_iterator it(tasks, ec);
  if (ec) return "no " + tasks.string() + ": " + ec.message() + "\n";
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& dir = it->path();
    const std::string stat = firstLine(dir / "stat");
    const auto close = stat.rfind(')');
    const std::string state =
        close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
    out << "thread " << dir.filename().string() << " \"" << firstLine(dir / "comm") << "\" state "
        << state << " wchan " << firstLine(dir / "wchan") << " syscall "
        << firstLine(dir / "syscall") << "\n";
    // Readable for root only; a thread blocked in the kernel shows where.
    std::string stack = wholeFile(dir / "stack");
    if (!stack.empty()) {
      std::istringstream lines(stack);
      for (std::string line; std::getline(lines, line);) out << "    " << line << "\n";
    }
  }
  return out.str();
}

std::string debuggerView(pid_t pid, Clock::duration limit) {
  const auto gdb = findProgram("gdb");
  if (!gdb) return "gdb not found\n";
  CommandOptions options;
  options.timeout = limit;
  options.reportStacksOnTimeout = false;  // never a debugger on the debugger
  // The sanitizers' options do not concern gdb; debuginfod would go to the network.
  options.environment = {{"DEBUGINFOD_URLS", std::nullopt}};
  try {
    const CommandResult result =
        runCommand({gdb->string(), "-nx", "-batch", "-iex", "set debuginfod enabled off", "-ex",
                    "set pagination off", "-ex", "set width 0", "-ex", "info threads", "-ex",
                    "thread apply all bt 64", "-p", std::to_string(pid)},
                   {}, options);
    std::string text = result.stdoutText;
    if (result.timedOut) text += "(gdb did not finish within " + seconds(limit) + ")\n";
    // gdb's complaints about missing debug files are noise; keep its errors.
    std::istringstream lines(result.stderrText);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("warning:") == std::string::npos) text += line + "\n";
    }
    return text;
  } catch (const std::exception& error) {
    return std::string("gdb could not run: ") + error.what() + "\n";
  }
}

ExitStatus fromWaitStatus(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {};
}

// The report of a hung child, each part handed to options.onReportPart as it
// is taken. With a deadline, each walk gets what is left of it.
std::string hangReport(const WaitOptions& options, pid_t pid) {
  std::string report;
  const auto add = [&](const std::string& part) {
    report += part;
    if (options.onReportPart) options.onReportPart(part);
  };
  const std::string head = (options.what.empty() ? std::string("child process") : options.what) +
                           " (pid " + std::to_string(pid) + ") did not end within " +
                           seconds(options.bound);
  if (!options.takeStacks) {
    add(head + "\n");
    return report;
  }
  add(head + "; where its threads stood:\n");
  // A walk shorter than this tells nothing: gdb needs about that to attach.
  constexpr Clock::duration kShortestWalk = std::chrono::seconds(1);
  const auto stacksOf = [&](pid_t of) -> std::string {
    Clock::duration limit = kStacksLimit;
    if (options.stacksDeadline) limit = std::min(limit, *options.stacksDeadline - Clock::now());
    if (limit < kShortestWalk) return "(no time left for its stacks)\n--- /proc ---\n" + kernelView(of);
    return threadStacks(of, limit);
  };
  add(stacksOf(pid));
  if (options.withDescendants) {
    for (const pid_t descendant : descendantsOf(pid)) {
      add("--- its descendant, pid " + std::to_string(descendant) + " (" +
          firstLine("/proc/" + std::to_string(descendant) + "/cmdline").c_str() + ") ---\n" +
          stacksOf(descendant));
    }
  }
  return report;
}

}  // namespace

std::string wholeFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  // Copying the buffer catches what reading it throws: a process's file read
  // as the process is reaped fails with ESRCH.
  text << in.rdbuf();
  return text.str();
}

std::vector<pid_t> descendantsOf(pid_t pid) {
  // Every process's parent, from the fourth field of its stat line.
  std::vector<std::pair<pid_t, pid_t>> parents;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = firstLine(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    if (fields >> state >> parent) parents.emplace_back(std::stoi(name), static_cast<pid_t>(parent));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{pid};
  while (!pending.empty()) {
    const pid_t of = pending.back();
    pending.pop_back();
    for (const auto& [child, parent] : parents) {
      if (parent == of && std::find(found.begin(), found.end(), child) == found.end()) {
        found.push_back(child);
        pending.push_back(child);
      }
    }
  }
  return found;
}

std::string threadStacks(pid_t pid, Clock::duration limit) {
  try {
    return "--- gdb ---\n" + debuggerView(pid, std::min(limit, kStacksLimit)) + "--- /proc ---\n" +
           kernelView(pid);
  } catch (const std::exception& error) {
    return std::string("no stacks: ") + error.what() + "\n";
  }
}

ChildWait waitForChild(pid_t child, const WaitOptions& options) {
  const auto deadline = Clock::now() + options.bound;
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) return {fromWaitStatus(status), status, false, {}};
    if (ended < 0 && errno != EINTR) {
      // Not ours, or reaped by someone else: nothing to wait for.
      return {ExitStatus{}, -1, false, "waitpid: " + std::string(std::strerror(errno))};
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    if (options.meanwhile) {
      options.meanwhile();
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
  }
  ChildWait result;
  result.hung = true;
  result.report = hangReport(options, child);
  // What the child started goes with it: once the child is gone, its
  // children belong to no one here and would run on.
  const std::vector<pid_t> descendants = descendantsOf(child);
  ::kill(child, SIGKILL);
  for (const pid_t descendant : descendants) ::kill(descendant, SIGKILL);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(child, &status, 0);
  } while (got < 0 && errno == EINTR);
  result.waitStatus = got == child ? status : -1;
  result.status = got == child ? fromWaitStatus(status) : ExitStatus{};
  return result;
}

ChildWait waitForChild(Process& child, const WaitOptions& options) {
  const auto deadline = Clock::now() + options.bound;
  for (;;) {
    const auto now = Clock::now();
    const auto look = options.meanwhile ? std::chrono::milliseconds(2) : deadline - now;
    if (auto status = child.waitFor(std::max<Clock::duration>(look, {}))) {
      return {*status, 0, false, {}};
    }
    if (Clock::now() >= deadline) break;
    if (options.meanwhile) options.meanwhile();
  }
  ChildWait result;
  result.hung = true;
  result.report = hangReport(options, child.pid());
  child.signalGroup(SIGKILL);
  result.status = child.stop(std::chrono::seconds(0));
  return result;
}

void failHungThread(std::string_view what, Clock::duration bound) {
  const std::string report = std::string(what) + " did not end within " + seconds(bound) +
                             "; the test process ends here. Where its threads stood:\n" +
                             threadStacks(::getpid());
  ADD_FAILURE() << report;
  std::fflush(stdout);
  std::fflush(stderr);
  // A hung thread cannot be stopped, and it may still use the test's locals:
  // neither destructors nor exit handlers may run beside it.
  std::_Exit(1);
}

void joinAllWithin(std::span<std::thread> threads, Clock::duration bound, std::string_view what) {
  const auto deadline = Clock::now() + bound;
  // The joins run on a waiter thread, so that this one can give up at the
  // bound; the waiter outlives this call only when the process ends anyway.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool joined = false;
  };
  const auto state = std::make_shared<State>();
  std::thread waiter([threads, state] {
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    {
      const std::lock_guard lock(state->mutex);
      state->joined = true;
    }
    state->changed.notify_all();
  });
  {
    std::unique_lock lock(state->mutex);
    if (!state->changed.wait_until(lock, deadline, [&] { return state->joined; })) {
      lock.unlock();
      failHungThread(what, bound);
    }
  }
  waiter.join();
}

void joinWithin(std::thread& thread, Clock::duration bound, std::string_view what) {
  if (!thread.joinable()) return;
  joinAllWithin(std::span(&thread, 1), bound, what);
}

}  // namespace pexamo::test
