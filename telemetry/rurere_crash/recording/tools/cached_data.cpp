#include "telemetry/rurere_crash/recording/tools/cached_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/library_thread.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"

namespace {

struct ThreadList {
  std::vector<rurerecrash_thread_t> threads;
  std::vector<std::string> names;  // empty when the thread has no name
};

// Everything here is trivially destructible, so a refresh thread that is
// still running at exit never meets destroyed state.
std::atomic<ThreadList*> currentList{nullptr};
std::atomic<int> freezeCount{0};
std::atomic<unsigned> refreshes{0};
std::atomic<rurerecrash_thread_t> monitorThreadID{0};
std::mutex controlMutex;  // guards running, thread and wakePipe (not the readers)
bool running = false;
pthread_t thread;
int wakePipe[2] = {-1, -1};
// Read by the refresh thread without the control mutex: close holds that
// mutex while it joins the thread, which may not have started yet.
std::atomic<int> pollingInterval{60};

// In a child of fork() the refresh thread and its list are the parent's:
// the child has neither a thread to stop (a wake byte on the inherited pipe
// would stop the parent's) nor a list of its own threads, so it starts as
// if never initialised, with its own copies of the pipe closed and the
// control mutex free (close may have held it in another thread at the
// fork). A report freezing the list in another thread at the fork never
// ends in the child, so the count starts again too.
void forgetParentsRefreshInChild() {
  ::new (&controlMutex) std::mutex();
  if (running) {
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
    running = false;
  }
  monitorThreadID.store(0);
  freezeCount.store(0);
  delete currentList.exchange(nullptr);
}

[[maybe_unused]] const bool refreshForgottenInChild =
    ::pthread_atfork(nullptr, nullptr, forgetParentsRefreshInChild) == 0;

std::unique_ptr<ThreadList> listThreads() {
  auto list = std::make_unique<ThreadList>();
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) {
    RURERECRASH_LOG_ERROR("task_threads: %s", rurerecrash_strerror(errno));
    return nullptr;
  }
  while (const dirent* entry = ::readdir(dir)) {
    int tid = 0;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    auto [ptr, ec] = std::from_chars(entry->d_name, end, tid);
    if (ec != std::errc() || ptr != end) continue;
    char name[1000];
    list->threads.push_back(tid);
    list->names.emplace_back(mach_thread_name(tid, name, sizeof name) ? name : "");
  }
  ::closedir(dir);
  return list;
}

// Swaps a fresh list in. The old list is freed only when no reader can hold
// it: a reader raises the freeze count before loading the pointer, so a
// count of zero after the exchange means nobody saw the old list.
void updateThreadList(std::unique_ptr<ThreadList>& retired) {
  if (freezeCount.load() > 0) return;
  if (retired) retired.reset();
  // Images loaded behind the recorder's back (by other libraries) join the
  // image cache here; the scan is one loader call when nothing changed. An
  // image callback that throws must not end the host from this thread.
  binary_image_cache_refresh_logged();
  auto fresh = listThreads();
  if (!fresh) return;
  std::unique_ptr<ThreadList> old(currentList.exchange(fresh.release()));
  if (freezeCount.load() > 0) {
    retired = std::move(old);
  }
  refreshes.fetch_add(1);
}

// Waits up to `seconds` for a wake-up byte; true when asked to stop.
bool waitForStop(int fd, int seconds) {
  struct pollfd descriptor {
    fd, POLLIN, 0
  };
  int result;
  do {
    result = ::poll(&descriptor, 1, seconds * 1000);
  } while (result < 0 && errno == EINTR);
  return result > 0;
}

void* monitorBody(void* argument) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(argument));
  // Named before the first listing, so that the list already shows it.
  ::pthread_setname_np(::pthread_self(), "RurereCrash Cac");
  monitorThreadID.store(current_mach_thread());
  std::unique_ptr<ThreadList> retired;
  int startupCount = 4;
  const int interval = pollingInterval.load();
  for (;;) {
    updateThreadList(retired);
    int pause = interval;
    if (startupCount > 0) {
      --startupCount;
      pause = 1;
    }
    if (waitForStop(fd, pause)) break;
  }
  monitorThreadID.store(0);
  return nullptr;
}

}  // namespace

void rurerecrashccd_init(int pollingIntervalInSeconds) {
  std::lock_guard lock(controlMutex);
  if (running) return;
  pollingInterval = pollingIntervalInSeconds > 0 ? pollingIntervalInSeconds : 1;
  if (::pipe2(wakePipe, O_CLOEXEC) != 0) {
    RURERECRASH_LOG_ERROR("pthread_create_suspended_np: %s", rurerecrash_strerror(errno));
    return;
  }
  int error = 0;
  {
    // The thread starts with the host's signals blocked.
    const platform::LibraryThreadSignals blocked;
    error = ::pthread_create(&thread, nullptr, monitorBody,
                             reinterpret_cast<void*>(static_cast<std::intptr_t>(wakePipe[0])));
  }
  if (error != 0) {
    RURERECRASH_LOG_ERROR("pthread_create_suspended_np: %s", rurerecrash_strerror(error));
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
    return;
  }
  running = true;
}

void rurerecrashccd_close() {
  std::lock_guard lock(controlMutex);
  if (!running) return;
  const char stop = 1;
  while (::write(wakePipe[1], &stop, 1) < 0 && errno == EINTR) {
  }
  ::pthread_join(thread, nullptr);
  ::close(wakePipe[0]);
  ::close(wakePipe[1]);
  wakePipe[0] = wakePipe[1] = -1;
  running = false;
}

void rurerecrashccd_freeze() {
  freezeCount.fetch_add(1);
}

void rurerecrashccd_unfreeze() {
  if (freezeCount.fetch_sub(1) <= 0) freezeCount.fetch_add(1);
}

const char* rurerecrashccd_getThreadName(rurerecrash_thread_t threadID) {
  const ThreadList* list = currentList.load();
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < list->threads.size(); ++i) {
    if (list->threads[i] == threadID) {
      return list->names[i].empty() ? nullptr : list->names[i].c_str();
    }
  }
  return nullptr;
}

const char* rurerecrashccd_getQueueName(rurerecrash_thread_t) {
  return nullptr;
}

rurerecrash_thread_t rurerecrashccd_monitorThread() {
  return monitorThreadID.load();
}

unsigned rurerecrashccd_refreshCount() {
  return refreshes.load();
}
