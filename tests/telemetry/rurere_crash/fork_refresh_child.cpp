// Forks again and again while its other threads use the image cache: one
// refreshes it in a loop, one names the frames of its own stack, one opens
// and closes a plugin through the wrappers, one sets callbacks (each hears
// every cached image), and now and then a callback forks too. Each forked
// child refreshes, names its frames, sets a callback, loads another plugin
// through the wrapper and finds it listed, stops and starts the cache, and
// exits 0.
//
// A thread inside the loader's own dlopen or dlclose (or inside its
// dl_iterate_phdr) at a fork leaves locks held for good in the child, the
// loader's and a sanitizer runtime's around them, whatever the image cache
// does: the program forks only while no thread of its own is inside
// dlopen or dlclose. The plugin the wrappers open in the parent stays
// loaded throughout (they only count its users up and down).
//
// Usage: fork_refresh_child <plugin> <other plugin> <forks> <bound seconds>
// Once the last child is forked the threads stop; a child that has not
// ended within the bound after that is stuck: it is killed and counted.
// Prints "forks=N stuck=S failed=F" and exits 0 when it could run at all.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"

namespace {

const char* otherPlugin = nullptr;

constexpr int kMaxChildren = 4096;
pid_t children[kMaxChildren];
std::atomic<int> childCount{0};

}  // namespace

// Whether this function's own frame is named, among the frames of the
// calling thread's stack that the cache (or, for the images it never
// unloads, the loader) names. Exported, so that it has a name to find.
extern "C" __attribute__((visibility("default"), noinline)) bool rurere_fork_child_names_itself() {
  const BinaryImageCacheReadScope section;
  RurereCrashStackCursor cursor{};
  stack_cursor_init_self_thread(&cursor, 0);
  bool found = false;
  while (cursor.advanceCursor(&cursor)) {
    if (symbolicate_with_dladdr(&cursor) && cursor.stackEntry.symbolName != nullptr &&
        std::strcmp(cursor.stackEntry.symbolName, "rurere_fork_child_names_itself") == 0) {
      found = true;
    }
  }
  return found;
}

namespace {

std::atomic<int> replayed{0};

// What a forked child does; its exit code says what failed.
[[noreturn]] void childWork() {
  binary_image_cache_refresh();
  if (!rurere_fork_child_names_itself()) ::_exit(3);
  binary_image_cache_set_remove_callback(nullptr);
  replayed = 0;
  binary_image_cache_set_add_callback([](const RurereCrashBinaryImage*) { ++replayed; });
  if (replayed == 0) ::_exit(4);
  binary_image_cache_set_add_callback(nullptr);
  void* other = rurerecrash_dlopen(otherPlugin, RTLD_NOW | RTLD_LOCAL);
  if (other == nullptr) ::_exit(5);
  if (dyld_image_named(otherPlugin, true) == UINT32_MAX) ::_exit(6);
  rurerecrash_dlclose(other);
  binary_image_cache_stop();
  binary_image_cache_start();
  if (dyld_image_count() == 0) ::_exit(7);
  ::_exit(0);
}

// Forks; true in the child.
bool forkOnce() {
  const int slot = childCount.fetch_add(1);
  if (slot >= kMaxChildren) {
    childCount.fetch_sub(1);
    return false;
  }
  const pid_t child = ::fork();
  if (child == 0) return true;
  children[slot] = child;  // -1 when the fork failed: counted as failed
  return false;
}

std::atomic<bool> stopping{false};
std::atomic<long> delivered{0};
// Set in a child forked inside a delivery: the callback returns first, and
// the thread that called back does the child's work once the call that
// delivered returns.
std::atomic<bool> inForkedChild{false};

// Held by the loading thread across each wrapper call, and by a forking
// thread across its fork: no fork meets a thread of this program inside
// dlopen or dlclose. A callback on the loading thread comes after the loader
// returned, so it forks under the gate its thread holds already.
std::mutex loaderGate;
thread_local bool holdsLoaderGate = false;
// A callback on any other thread cannot wait for the gate (the loading
// thread may be waiting for that callback's turn to end): when the gate is
// taken, it asks the loading thread to stay out of the loader until one of
// the next deliveries has forked.
std::atomic<bool> callbackForkWanted{false};

// A mutex is not fair: the main thread, taking the gate again at once after
// each fork, could keep the loading thread out for a whole run (no wrapper
// call among the forks, and no callback finding the gate free to fork
// from), or the loading thread the main thread. They take turns: the main
// thread asks for the gate before it waits for it, and after each fork
// waits until the loading thread has been through it once.
std::atomic<bool> mainForkWanted{false};
std::atomic<long> loaderPasses{0};

template <class Call>
auto underLoaderGate(Call call) {
  while ((callbackForkWanted || mainForkWanted) && !stopping) std::this_thread::yield();
  const std::lock_guard gate(loaderGate);
  ++loaderPasses;
  holdsLoaderGate = true;
  auto result = call();
  holdsLoaderGate = false;
  return result;
}

// Forks from inside a delivery, every so often, up to a bound.
constexpr long kMaxForksInCallbacks = 50;
std::atomic<long> forksInCallbacks{0};

void onImage(const RurereCrashBinaryImage*) {
  if (inForkedChild || stopping) return;
  if (!callbackForkWanted && delivered.fetch_add(1) % 16 != 15) return;
  std::unique_lock gate(loaderGate, std::defer_lock);
  if (!holdsLoaderGate && !gate.try_lock()) {
    callbackForkWanted = forksInCallbacks < kMaxForksInCallbacks;
    return;
  }
  callbackForkWanted = false;
  if (forksInCallbacks.fetch_add(1) >= kMaxForksInCallbacks) return;
  if (forkOnce()) inForkedChild = true;
}

void childWorkIfForked() {
  if (inForkedChild) childWork();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <plugin> <other plugin> <forks> <bound seconds>\n", argv[0]);
    return 2;
  }
  const char* const plugin = argv[1];
  otherPlugin = argv[2];
  const int forks = std::atoi(argv[3]);
  const int bound = std::atoi(argv[4]);
  binary_image_cache_start();

  std::atomic<long> refreshes{0};
  std::atomic<long> walks{0};
  std::atomic<long> loads{0};
  std::atomic<long> replays{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stopping) {
      binary_image_cache_refresh();
      childWorkIfForked();
      ++refreshes;
    }
  });
  threads.emplace_back([&] {
    while (!stopping) {
      rurere_fork_child_names_itself();
      childWorkIfForked();
      ++walks;
    }
  });
  void* const kept = rurerecrash_dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
  if (kept == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", plugin, ::dlerror());
    return 1;
  }
  threads.emplace_back([&] {
    while (!stopping) {
      void* handle =
          underLoaderGate([plugin] { return rurerecrash_dlopen(plugin, RTLD_NOW | RTLD_LOCAL); });
      childWorkIfForked();
      if (handle == nullptr) continue;
      underLoaderGate([handle] { return rurerecrash_dlclose(handle); });
      childWorkIfForked();
      ++loads;
    }
  });
  threads.emplace_back([&] {
    while (!stopping) {
      binary_image_cache_set_add_callback(onImage);
      childWorkIfForked();
      binary_image_cache_set_remove_callback(onImage);
      childWorkIfForked();
      ++replays;
    }
  });
  // Forks only once every thread has gone round: the fork meets each of
  // them at work.
  while (refreshes == 0 || walks == 0 || loads == 0 || replays == 0) std::this_thread::yield();
  for (int i = 0; i < forks; ++i) {
    long passes = 0;
    mainForkWanted = true;
    {
      const std::lock_guard gate(loaderGate);
      mainForkWanted = false;
      passes = loaderPasses;
      if (forkOnce()) childWork();
    }
    while (loaderPasses == passes) std::this_thread::yield();
  }
  stopping = true;
  for (auto& thread : threads) thread.join();
  binary_image_cache_set_add_callback(nullptr);
  binary_image_cache_set_remove_callback(nullptr);

  const int count = childCount.load();
  int stuck = 0;
  int failed = 0;
  int ended = 0;
  std::vector<bool> done(static_cast<std::size_t>(count), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound);
  while (ended < count) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      for (int i = 0; i < count; ++i) {
        if (children[i] != pid || done[static_cast<std::size_t>(i)]) continue;
        done[static_cast<std::size_t>(i)] = true;
        ++ended;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          ++failed;
          std::fprintf(stderr, "child %d ended with status 0x%x\n", static_cast<int>(pid), status);
        }
      }
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; i < count; ++i) {
    if (done[static_cast<std::size_t>(i)]) continue;
    if (children[i] <= 0) {
      ++failed;
      std::fprintf(stderr, "fork %d failed\n", i);
      continue;
    }
    ++stuck;
    ::kill(children[i], SIGKILL);
    ::waitpid(children[i], nullptr, 0);
  }
  std::printf(
      "forks=%d stuck=%d failed=%d refreshes=%ld walks=%ld loads=%ld replays=%ld "
      "in-callbacks=%ld\n",
      count, stuck, failed, refreshes.load(), walks.load(), loads.load(), replays.load(),
      std::min(forksInCallbacks.load(), kMaxForksInCallbacks));
  return 0;
}
