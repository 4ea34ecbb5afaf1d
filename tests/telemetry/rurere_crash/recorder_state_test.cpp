// The cached thread list and the scope copies.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/c_string.h"
#include "telemetry/rurere_crash/recording/tools/cached_data.h"
#include "telemetry/rurere_crash/recording/tools/scope_sync.h"
#include "tests/support/at_scope_exit.h"
#include "tests/support/quiet_fork.h"
#include "tests/support/release_and_join.h"

namespace {

// Polls a condition every few milliseconds up to a generous limit.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

TEST(CachedDataTest, ListsThreadNamesInTheBackground) {
  std::mutex mutex;
  std::condition_variable changed;
  rurerecrash_thread_t worker = 0;
  bool done = false;
  std::thread named;
  // The named thread waits on these locals: it is released and joined on
  // every way out of the test, an assertion that returns early included; the
  // refresh thread is stopped there too, so that it outlives no test.
  const pexamo::test::AtScopeExit finished([&] {
    rurerecrashccd_close();
    pexamo::test::releaseAndJoin(mutex, changed, done, named);
  });
  named = std::thread([&] {
    ::pthread_setname_np(::pthread_self(), "cached-probe");
    std::unique_lock lock(mutex);
    worker = current_mach_thread();
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return worker != 0; }));
  }
  const unsigned before = rurerecrashccd_refreshCount();
  rurerecrashccd_init(60);
  ASSERT_TRUE(eventually([&] { return rurerecrashccd_refreshCount() > before; }));
  rurerecrashccd_freeze();
  const char* name = rurerecrashccd_getThreadName(worker);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "cached-probe");
  EXPECT_EQ(rurerecrashccd_getQueueName(worker), nullptr);
  EXPECT_EQ(rurerecrashccd_getThreadName(-1), nullptr);
  rurerecrashccd_unfreeze();
  rurerecrashccd_unfreeze();  // an extra unfreeze does not go below zero

  const rurerecrash_thread_t monitor = rurerecrashccd_monitorThread();
  ASSERT_NE(monitor, 0);
  ASSERT_TRUE(eventually([&] {
    rurerecrashccd_freeze();
    const char* monitorName = rurerecrashccd_getThreadName(monitor);
    const bool listed = monitorName != nullptr && std::strcmp(monitorName, "RurereCrash Cac") == 0;
    rurerecrashccd_unfreeze();
    return listed;
  }));

  rurerecrashccd_close();
  EXPECT_EQ(rurerecrashccd_monitorThread(), 0);
  rurerecrashccd_close();  // closing twice is harmless
  pexamo::test::releaseAndJoin(mutex, changed, done, named);

  // It can start again after a close.
  const unsigned again = rurerecrashccd_refreshCount();
  rurerecrashccd_init(60);
  EXPECT_TRUE(eventually([&] { return rurerecrashccd_refreshCount() > again; }));
  rurerecrashccd_close();
}

// A child of fork() has no refresh thread of the parent's: closing there
// leaves the parent's running, and the child can start one of its own.
// (Before, the child took the parent's thread for its own, and its close
// woke that thread through the inherited pipe and ended it: no refresh in
// the parent after the child.)
TEST(CachedDataTest, AChildOfForkLeavesTheParentsRefreshRunning) {
  rurerecrashccd_close();
  const pexamo::test::AtScopeExit closed([] { rurerecrashccd_close(); });
  const unsigned first = rurerecrashccd_refreshCount();
  rurerecrashccd_init(1);
  ASSERT_TRUE(eventually([&] { return rurerecrashccd_refreshCount() > first; }));
  const rurerecrash_thread_t parents = rurerecrashccd_monitorThread();
  ASSERT_NE(parents, 0);

  // Forked while the refresh thread waits: it allocates as it refreshes.
  const int code = pexamo::test::inChildForkedQuietly(
      [parents] {
        int failures = 0;
        if (rurerecrashccd_monitorThread() != 0) failures |= 1;
        rurerecrashccd_close();
        const unsigned before = rurerecrashccd_refreshCount();
        rurerecrashccd_init(1);
        if (!eventually([&] { return rurerecrashccd_refreshCount() > before; })) failures |= 2;
        const rurerecrash_thread_t own = rurerecrashccd_monitorThread();
        if (own == 0 || own == parents) failures |= 4;
        rurerecrashccd_close();
        return failures;
      },
      60);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rurerecrashccd_monitorThread(), parents);
  const unsigned after = rurerecrashccd_refreshCount();
  EXPECT_TRUE(eventually([&] { return rurerecrashccd_refreshCount() >= after + 2; }))
      << "the parent's refresh thread ended";
}

std::string textOf(const std::atomic<char*>& slot) {
  const char* text = slot.load();
  return text == nullptr ? "<null>" : text;
}

TEST(ScopeSyncTest, KeepsPrivateCopiesOfTheScope) {
  std::string user = R"({"id":"1"})";
  scope_sync_set_user(user.c_str());
  user[2] = 'X';
  scope_sync_set_level(R"("error")");
  const ScopeSyncState& state = scope_sync_get_state();
  EXPECT_EQ(textOf(state.user), R"({"id":"1"})");
  EXPECT_EQ(textOf(state.level), R"("error")");
  scope_sync_set_user(nullptr);
  EXPECT_EQ(textOf(state.user), "<null>");
  scope_sync_set_tags("{}");
  scope_sync_clear();
  EXPECT_EQ(textOf(state.tags), "<null>");
  EXPECT_EQ(textOf(state.level), "<null>");
}

TEST(ScopeSyncTest, BreadcrumbsFormARing) {
  scope_sync_add_breadcrumb("ignored without a ring");
  scope_sync_init_breadcrumbs(3);
  for (const char* crumb : {"1", "2", "3", "4"}) scope_sync_add_breadcrumb(crumb);
  const ScopeSyncState& state = scope_sync_get_state();
  ASSERT_EQ(state.maxCrumbs.load(), 3);
  EXPECT_EQ(state.currentCrumb.load(), 1);
  EXPECT_EQ(textOf(state.breadcrumbs.load()[0]), "4");
  EXPECT_EQ(textOf(state.breadcrumbs.load()[1]), "2");
  EXPECT_EQ(textOf(state.breadcrumbs.load()[2]), "3");
  scope_sync_clear_breadcrumbs();
  EXPECT_EQ(state.currentCrumb.load(), 0);
  EXPECT_EQ(textOf(state.breadcrumbs.load()[0]), "<null>");
  scope_sync_init_breadcrumbs(2);
  scope_sync_add_breadcrumb("a");
  EXPECT_EQ(textOf(state.breadcrumbs.load()[0]), "a");
  scope_sync_clear();
  EXPECT_EQ(state.breadcrumbs.load(), nullptr);
  EXPECT_EQ(state.maxCrumbs.load(), 0);
}

TEST(CStringTest, HoldsZeroTerminatedCopies) {
  const auto fromText = rurere::RurereCrashCString::stringWithString("text");
  EXPECT_EQ(fromText->length(), 4u);
  EXPECT_STREQ(fromText->bytes(), "text");
  const auto fromNull = rurere::RurereCrashCString::stringWithCString(nullptr);
  EXPECT_EQ(fromNull->length(), 0u);
  EXPECT_STREQ(fromNull->bytes(), "");
  const std::vector<std::uint8_t> data = {'a', 0, 'b'};
  const auto fromData = rurere::RurereCrashCString::stringWithData(data);
  EXPECT_EQ(fromData->length(), 3u);
  EXPECT_EQ(std::string(fromData->bytes(), 4), std::string("a\0b\0", 4));
  char source[] = "abcdef";
  const auto prefix = rurere::RurereCrashCString::stringWithData(source, 3);
  source[0] = 'X';
  EXPECT_STREQ(prefix->bytes(), "abc");
}

}  // namespace
