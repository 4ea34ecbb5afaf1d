// System queries, identifiers, dates, the debugger check and thread helpers,
// checked against the system's own answers.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "telemetry/rurere_crash/recording/tools/date_text.h"
#include "telemetry/rurere_crash/recording/tools/debug.h"
#include "telemetry/rurere_crash/recording/tools/identifiers.h"
#include "telemetry/rurere_crash/recording/tools/sysctl.h"
#include "telemetry/rurere_crash/recording/tools/threads.h"
#include "tests/support/at_scope_exit.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/release_and_join.h"

namespace {

// Asks for the size first with a null buffer, then calls again with a buffer of exactly that size.
// The size counts the terminating zero, so "Linux" gives 6 and the last resize leaves 5
// characters; with the zero kept, the result would differ from a plain string. A size of zero or
// less gives "<failed>", which shows up in the caller's comparison.
std::string stringFor(const char* name) {
  const int size = rurerecrashsysctl_stringForName(name, nullptr, 0);
  if (size <= 0) return "<failed>";
  std::string value(static_cast<std::size_t>(size), '\0');
  EXPECT_EQ(rurerecrashsysctl_stringForName(name, value.data(), size), size);
  value.resize(static_cast<std::size_t>(size - 1));
  return value;
}

TEST(SysctlTest, TextsComeFromTheKernel) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(stringFor("hw.machine"), names.machine);
  // This name is matched with the release field of uname, not its version field.
  EXPECT_EQ(stringFor("kern.osversion"), names.release);
  EXPECT_EQ(stringFor("kern.ostype"), names.sysname);
  EXPECT_EQ(stringFor("kern.hostname"), std::string(names.nodename));
  std::ifstream version("/proc/version");
  std::string line;
  // getline drops the line break, so the expected text has none at its end.
  std::getline(version, line);
  EXPECT_EQ(stringFor("kern.version"), line);
  // A /proc/sys entry by its dotted name.
  std::ifstream pidMax("/proc/sys/kernel/pid_max");
  std::int64_t expected = 0;
  pidMax >> expected;
  EXPECT_EQ(rurerecrashsysctl_int32ForName("kern.pid_max"), expected);
}

TEST(SysctlTest, NumbersComeFromTheKernel) {
  struct sysinfo info {};
  ASSERT_EQ(::sysinfo(&info), 0);
  // totalram counts blocks of mem_unit bytes. The cast comes before the product, so it is computed
  // in 64 bits even where unsigned long is narrower.
  EXPECT_EQ(rurerecrashsysctl_uint64ForName("hw.memsize"),
            static_cast<std::uint64_t>(info.totalram) * info.mem_unit);
  EXPECT_EQ(rurerecrashsysctl_int32ForName("hw.ncpu"), ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(rurerecrashsysctl_int32ForName("hw.pagesize"), ::sysconf(_SC_PAGESIZE));
#if defined(__x86_64__)
  EXPECT_EQ(rurerecrashsysctl_int32ForName("hw.cputype"), 0x01000007);
#elif defined(__aarch64__)
  EXPECT_EQ(rurerecrashsysctl_int32ForName("hw.cputype"), 0x0100000C);
#endif
}

TEST(SysctlTest, UnknownOrUnsafeNamesFailWithZero) {
  // The known content lets the check after the loop prove that no failing call wrote to the
  // buffer.
  char buffer[64] = "untouched";
  // Covers unknown entries, empty parts between dots, slashes and climbing paths, a foreign prefix
  // and the empty name.
  for (const char* name : {"hw.nothing", "kern.", "kern..", "kern.a..b", "kern./etc/passwd",
                           "kern.x/../../etc", "other.name", ""}) {
    EXPECT_EQ(rurerecrashsysctl_stringForName(name, buffer, sizeof buffer), 0) << name;
    EXPECT_EQ(rurerecrashsysctl_int32ForName(name), 0) << name;
    EXPECT_EQ(rurerecrashsysctl_uint64ForName(name), 0u) << name;
  }
  EXPECT_STREQ(buffer, "untouched");
  // "Linux" and its terminator need six bytes; two must give 0, not a shortened text.
  char tiny[2];
  EXPECT_EQ(rurerecrashsysctl_stringForName("kern.ostype", tiny, sizeof tiny), 0) << "too small";
}

TEST(SysctlTest, BootAndProcessStartTimes) {
  std::ifstream stat("/proc/stat");
  std::string key;
  long long btime = 0;
  // Reads word by word, so the number that follows the btime key is the next value extracted.
  // Without that key btime stays 0 and the assertion below ends the test.
  while (stat >> key) {
    if (key == "btime") {
      stat >> btime;
      break;
    }
  }
  ASSERT_GT(btime, 0);
  const timeval boot = rurerecrashsysctl_timevalForName("kern.boottime");
  EXPECT_NEAR(static_cast<double>(boot.tv_sec), static_cast<double>(btime), 2.0);
  // The numeric pair must lead to the same boot time as the name does.
  const timeval same = rurerecrashsysctl_timeval(1, 21);
  EXPECT_NEAR(static_cast<double>(same.tv_sec), static_cast<double>(btime), 2.0);
  EXPECT_EQ(rurerecrashsysctl_timevalForName("kern.other").tv_sec, 0);
  EXPECT_EQ(rurerecrashsysctl_timeval(9, 9).tv_sec, 0);

  const timeval start = rurerecrashsysctl_currentProcessStartTime();
  const time_t now = std::time(nullptr);
  EXPECT_GE(start.tv_sec, boot.tv_sec);
  // One second of slack allows for rounding between the two clock readings.
  EXPECT_LE(start.tv_sec, now + 1);
  EXPECT_GE(start.tv_usec, 0);
  EXPECT_LT(start.tv_usec, 1000000);
}

TEST(SysctlTest, HardwareAddressOfAnInterface) {
  // Filled with ones because the loopback address is all zeros: the zeros must come from the call.
  char mac[6] = {1, 1, 1, 1, 1, 1};
  ASSERT_TRUE(rurerecrashsysctl_getMacAddress("lo", mac));
  EXPECT_EQ(std::string(mac, 6), std::string(6, '\0'));
  EXPECT_FALSE(rurerecrashsysctl_getMacAddress("no-such-if0", mac));
  EXPECT_FALSE(rurerecrashsysctl_getMacAddress("../lo", mac));
  EXPECT_FALSE(rurerecrashsysctl_getMacAddress("..", mac));
}

TEST(DateTextTest, FormatsUTCDates) {
  struct Case {
    time_t seconds;
    const char* text;
  };
  // The fixed cases include the epoch, the leap day of 2000, a second before the epoch and
  // 2147483648, one more than a signed 32-bit value can hold.
  for (const Case& c :
       {Case{0, "1970-01-01T00:00:00Z"}, Case{951782400, "2000-02-29T00:00:00Z"},
        Case{-1, "1969-12-31T23:59:59Z"}, Case{2147483648LL, "2038-01-19T03:14:08Z"},
        Case{4102444799LL, "2099-12-31T23:59:59Z"}, Case{1781234567, "2026-06-12T03:22:47Z"}}) {
    // Twenty characters and the terminator.
    char buffer[21];
    utc_date_string(c.seconds, buffer);
    EXPECT_STREQ(buffer, c.text) << c.seconds;
  }
  // A fixed seed makes every run try the same dates.
  std::mt19937_64 random(3);
  for (int i = 0; i < 1000; ++i) {
    // The remainder is made signed before the subtraction, so results run from -2000000000 to
    // 5999999999. That is 1906 to 2160, so the year keeps four digits and the text fits its
    // buffer.
    const auto seconds = static_cast<time_t>(random() % 8000000000ULL) - 2000000000;
    struct tm parts {};
    ASSERT_NE(::gmtime_r(&seconds, &parts), nullptr);
    char expected[96];
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    char buffer[21];
    utc_date_string(seconds, buffer);
    ASSERT_STREQ(buffer, expected) << seconds;
  }
}

TEST(IdentifierTest, UUIDTextAndEventIDs) {
  const std::uint8_t bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  char text[37];
  uuid_bytes_to_text(bytes, text);
  EXPECT_STREQ(text, "00112233-4455-6677-8899-AABBCCDDEEFF");

  // The third group must start with 4 and the fourth with 8, 9, A or B, the version and variant
  // marks of a random UUID.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    char id[37];
    crash_event_id(id);
    ASSERT_EQ(std::strlen(id), 36u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set merges duplicates, so a full count means that no identifier repeated.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(DebugTest, SeesATracerOnlyWhenThereIsOne) {
  // The test runner itself may run under a debugger; the children show both
  // answers for certain.
  for (const bool traced : {false, true}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // PTRACE_TRACEME makes the parent the tracer. Status 3 keeps a failed setup apart from the
      // answers 0 and 1, and _exit leaves without running the exit handlers inherited from the
      // test runner.
      if (traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
      ::_exit(rurerecrashdebug_isBeingTraced() ? 1 : 0);
    }
    const auto end = pexamo::test::waitForChild(child);
    EXPECT_TRUE(end.exitedWith(traced ? 1 : 0)) << "traced " << traced << ": " << end.describe();
  }
}

TEST(ThreadsTest, IdentifiesAndNamesThreads) {
  EXPECT_EQ(current_mach_thread(), ::gettid());
  rurerecrash_thread_t other = 0;
  std::mutex mutex;
  std::condition_variable changed;
  bool named = false;
  bool done = false;
  std::thread worker;
  // The worker waits on these locals: it is released and joined on every
  // way out of the test, an assertion that returns early included.
  const auto finish = [&] { pexamo::test::releaseAndJoin(mutex, changed, done, worker); };
  // Declared after the locals that finish refers to, so it is destroyed before them, and set up
  // before the thread starts.
  const pexamo::test::AtScopeExit finished(finish);
  worker = std::thread([&] {
    ::pthread_setname_np(::pthread_self(), "crash-probe");
    // The name is set before this lock is taken, so whoever sees named as true can already read
    // it.
    std::unique_lock lock(mutex);
    other = current_mach_thread();
    named = true;
    changed.notify_all();
    // Keeps the worker alive while its name is looked up by id; the mutex is free during the wait.
    changed.wait(lock, [&] { return done; });
  });
  {
    // The inner scope gives the mutex back before finish runs. The worker needs it to return from
    // its wait, so joining while holding it would hang.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return named; }));
  }
  char name[64];
  EXPECT_TRUE(mach_thread_name(other, name, sizeof name));
  EXPECT_STREQ(name, "crash-probe");
  finish();
  EXPECT_FALSE(mach_thread_name(-5, name, sizeof name));
}

TEST(ThreadsTest, ListsTheThreadsOfTheProcess) {
  // The reference answer: each entry of the task directory is named by a thread id.
  auto expected = [] {
    std::set<rurerecrash_thread_t> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      threads.insert(std::stoi(entry.path().filename().string()));
    }
    return threads;
  };
  // The unprepared case goes first, since nothing here undoes the preparation.
  for (const bool prepared : {false, true}) {
    if (prepared) rurerecrash_prepare_thread_listing();
    // Twice: the prepared descriptor is rewound for every listing.
    for (int round = 0; round < 2; ++round) {
      rurerecrash_thread_t threads[64];
      // No listing can have this total, so a call that leaves it unset is noticed.
      int total = -1;
      const int count = rurerecrash_list_threads(threads, 64, &total);
      ASSERT_GE(count, 1);
      EXPECT_EQ(total, count);
      // Compared as sets because the order of the listing does not matter.
      EXPECT_EQ(std::set<rurerecrash_thread_t>(threads, threads + count), expected());
      // With room for one id, the return value is what was stored, while total still reports all
      // threads.
      rurerecrash_thread_t one[1];
      EXPECT_EQ(rurerecrash_list_threads(one, 1, &total), 1);
      EXPECT_EQ(total, count) << "the total counts past the capacity";
    }
  }
}

}  // namespace
