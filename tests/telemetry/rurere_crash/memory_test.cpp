// Safe memory reads of valid, unmapped and protected memory, through the
// kernel copy and through the pipe fallback; text checks; C++ object
// introspection. Nothing here faults, so it runs in the test process.
#include "telemetry/rurere_crash/recording/tools/memory.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/objects.h"

namespace {

const int kPage = static_cast<int>(::sysconf(_SC_PAGESIZE));

// Pages of which some are unmapped or protected.
class Pages final {
 public:
  explicit Pages(int count) : count_(count) {
    base_ = static_cast<char*>(::mmap(nullptr, static_cast<std::size_t>(count * kPage),
                                      PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    for (int i = 0; i < count * kPage; ++i) base_[i] = static_cast<char>('a' + i % 26);
  }
  ~Pages() { ::munmap(base_, static_cast<std::size_t>(count_ * kPage)); }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  char* page(int index) const { return base_ + index * kPage; }
  void unmap(int index) const {
    ASSERT_EQ(::munmap(page(index), static_cast<std::size_t>(kPage)), 0);
  }
  void protect(int index) const {
    ASSERT_EQ(::mprotect(page(index), static_cast<std::size_t>(kPage), PROT_NONE), 0);
  }

 private:
  int count_;
  char* base_;
};

class SafeMemoryTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { mem_set_force_pipe_fallback(GetParam()); }
  void TearDown() override { mem_set_force_pipe_fallback(false); }
};

TEST_P(SafeMemoryTest, CopiesReadableMemory) {
  const std::string source = "readable bytes";
  char copy[32] = {};
  EXPECT_TRUE(mem_copy_safely(source.data(), copy, static_cast<int>(source.size())));
  EXPECT_EQ(std::string(copy), source);
  EXPECT_FALSE(mem_copy_safely(source.data(), copy, 0));
  EXPECT_FALSE(mem_copy_safely(nullptr, copy, 4));
  EXPECT_FALSE(mem_copy_safely(reinterpret_cast<const void*>(~std::uintptr_t{0} - 2), copy, 8))
      << "wraps";
  EXPECT_TRUE(mem_is_readable(source.data(), static_cast<int>(source.size())));
  EXPECT_FALSE(mem_is_readable(nullptr, 1));
}

TEST_P(SafeMemoryTest, StopsAtUnmappedAndProtectedPages) {
  for (const bool protect : {false, true}) {
    Pages pages(3);
    protect ? pages.protect(1) : pages.unmap(1);
    std::vector<char> copy(static_cast<std::size_t>(3 * kPage));
    EXPECT_FALSE(mem_copy_safely(pages.page(0), copy.data(), 2 * kPage)) << protect;
    EXPECT_FALSE(mem_copy_safely(pages.page(1), copy.data(), 1)) << protect;
    EXPECT_TRUE(mem_copy_safely(pages.page(2), copy.data(), kPage)) << protect;

    EXPECT_EQ(mem_copy_max_possible(pages.page(0) + 10, copy.data(), 2 * kPage), kPage - 10)
        << protect;
    EXPECT_EQ(std::memcmp(copy.data(), pages.page(0) + 10, static_cast<std::size_t>(kPage - 10)),
              0);
    EXPECT_EQ(mem_copy_max_possible(pages.page(1), copy.data(), 10), 0) << protect;

    EXPECT_TRUE(mem_is_readable(pages.page(0), kPage)) << protect;
    EXPECT_FALSE(mem_is_readable(pages.page(0), kPage + 1)) << protect;
    EXPECT_EQ(mem_max_readable_bytes(pages.page(0) + 7, 2 * kPage), kPage - 7) << protect;
    EXPECT_EQ(mem_max_readable_bytes(pages.page(1), 100), 0) << protect;
    EXPECT_EQ(mem_max_readable_bytes(pages.page(2), 100), 100) << protect;
  }
}

// Two ranges in one go: all of both, or a failure when any byte of either
// is unreadable.
TEST_P(SafeMemoryTest, CopiesTwoRangesOnlyWhenBothAreReadable) {
  Pages pages(3);
  pages.unmap(1);
  const struct {
    const char* what;
    const char* first;
    int firstBytes;
    const char* second;
    int secondBytes;
    bool copied;
  } cases[] = {
      {"both readable", pages.page(0) + 5, 100, pages.page(2) + 7, 200, true},
      {"the second first", pages.page(2), kPage, pages.page(0), 3, true},
      {"the first runs into the hole", pages.page(0) + kPage - 10, 11, pages.page(2), 4, false},
      {"the second lies in the hole", pages.page(0), 4, pages.page(1) + 8, 4, false},
      {"an empty range", pages.page(0), 0, pages.page(2), 4, false},
  };
  for (const auto& test : cases) {
    std::vector<char> first(static_cast<std::size_t>(kPage) + 1, 0);
    std::vector<char> second(static_cast<std::size_t>(kPage) + 1, 0);
    ASSERT_EQ(mem_copy_two_safely(test.first, first.data(), test.firstBytes, test.second,
                                  second.data(), test.secondBytes),
              test.copied)
        << test.what;
    if (!test.copied) continue;
    EXPECT_EQ(std::memcmp(first.data(), test.first, static_cast<std::size_t>(test.firstBytes)), 0)
        << test.what;
    EXPECT_EQ(std::memcmp(second.data(), test.second, static_cast<std::size_t>(test.secondBytes)),
              0)
        << test.what;
  }
}

TEST_P(SafeMemoryTest, ProbesRangesLargerThanOneChunk) {
  // 10240-byte probe chunks: a hole after five pages lies past two chunks.
  Pages pages(9);
  pages.unmap(7);
  EXPECT_TRUE(mem_is_readable(pages.page(0), 7 * kPage));
  EXPECT_FALSE(mem_is_readable(pages.page(0), 7 * kPage + 1));
  EXPECT_EQ(mem_max_readable_bytes(pages.page(0), 9 * kPage), 7 * kPage);
  EXPECT_EQ(mem_max_readable_bytes(pages.page(3) + 1, 9 * kPage), 4 * kPage - 1);
  std::vector<char> copy(static_cast<std::size_t>(9 * kPage));
  EXPECT_EQ(mem_copy_max_possible(pages.page(0), copy.data(), 9 * kPage), 7 * kPage);
}

INSTANTIATE_TEST_SUITE_P(KernelCopyAndPipe, SafeMemoryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Pipe" : "Kernel"; });

TEST(SafeTextTest, RecognisesZeroTerminatedUTF8) {
  struct Case {
    std::string bytes;  // the terminating zero is added
    int minLength;
    int maxLength;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"abc", 1, 100, true},
      {"", 1, 100, false},
      {"", 0, 100, true},
      {"ab", 3, 100, false},
      {"tab\tline\nreturn\r", 1, 100, true},
      {"bell\x07", 1, 100, false},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 1, 100, true},
      {"\xC3(", 1, 100, false},
      {"\x80", 1, 100, false},
      {"\xFE\x80", 1, 100, false},
      {"\xE2\x82", 1, 100, false},
      // Overlong forms, surrogates, values past U+10FFFF and the old
      // five-byte forms are not UTF-8.
      {"\xC0\xA5-*[U", 1, 100, false},
      {"\xE0\x80\xAF", 1, 100, false},
      {"\xED\xA0\x80", 1, 100, false},
      {"\xF4\x90\x80\x80", 1, 100, false},
      {"\xF8\x88\x80\x80\x80", 1, 100, false},
      {"\xF4\x8F\xBF\xBF \xED\x9F\xBF", 1, 100, true},
      {"abcdef", 1, 6, false},
      {"abcde", 1, 6, true},
      {"ab\xC3\xA9", 1, 4, false},
  };
  for (const auto& c : cases) {
    const std::string text = c.bytes + '\0';
    EXPECT_EQ(string_is_null_terminated_utf8(text.data(), c.minLength, c.maxLength), c.valid)
        << "'" << c.bytes << "' " << c.minLength << " " << c.maxLength;
  }
  EXPECT_FALSE(string_is_null_terminated_utf8(nullptr, 0, 10));
  Pages pages(2);
  pages.unmap(1);
  char* end = pages.page(1) - 3;
  std::memcpy(end, "abc", 3);  // no terminator before the hole
  EXPECT_FALSE(string_is_null_terminated_utf8(end, 1, 100));
}

TEST(SafeTextTest, ExtractsHexValues) {
  struct Case {
    const char* text;
    bool found;
    std::uint64_t value;
  };
  for (const Case& c :
       {Case{"0x1F20 and more", true, 0x1F20}, Case{"address 0xdeadBEEF.", true, 0xDEADBEEF},
        Case{"0xg only", false, 0}, Case{"0xg then 0xab", true, 0xAB},
        Case{"ends with 0x", false, 0}, Case{"x0 plain 123", false, 0}, Case{"0x0", true, 0}}) {
    std::uint64_t value = 12345;
    EXPECT_EQ(string_extract_hex_value(c.text, static_cast<int>(std::strlen(c.text)), &value),
              c.found)
        << c.text;
    EXPECT_EQ(value, c.found ? c.value : 12345u) << c.text;
  }
  std::uint64_t value = 0;
  EXPECT_TRUE(string_extract_hex_value("0x12345", 5, &value)) << "the length bounds the digits";
  EXPECT_EQ(value, 0x123u);
}

struct Base {
  virtual ~Base() = default;
  int payload = 1;
};
struct Derived final : Base {
  int more = 2;
};
struct Plain {
  const void* notAVtable;
  int x;
};

TEST(ObjectIntrospectionTest, NamesPolymorphicObjectsOnly) {
  const Derived derived;
  const Base& asBase = derived;
  EXPECT_EQ(cxx_object_type(&asBase), RurereCrashObjectTypeObject);
  char name[200];
  ASSERT_TRUE(cxx_object_class_name(&asBase, name, sizeof name));
  EXPECT_STREQ(name, typeid(Derived).name()) << "the dynamic type";

  char description[300];
  const int length = cxx_get_description(&asBase, description, sizeof description);
  char expected[300];
  std::snprintf(expected, sizeof expected, "<%s: 0x%016llx>", typeid(Derived).name(),
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&asBase)));
  EXPECT_STREQ(description, expected);
  EXPECT_EQ(length, static_cast<int>(std::strlen(expected)));
  char small[8];
  EXPECT_FALSE(cxx_object_class_name(&asBase, small, sizeof small));

  // Data that is no object: a pointer to text, a word that points nowhere,
  // a null pointer, unmapped memory.
  const char* text = "just some text, no vtable here";
  const Plain plain{text, 3};
  const Plain dangling{reinterpret_cast<const void*>(0x10), 3};
  Pages pages(1);
  pages.unmap(0);
  for (const void* notObject :
       {static_cast<const void*>(&plain), static_cast<const void*>(&dangling),
        static_cast<const void*>(nullptr), static_cast<const void*>(pages.page(0))}) {
    EXPECT_EQ(cxx_object_type(notObject), RurereCrashObjectTypeNone);
    EXPECT_FALSE(cxx_object_class_name(notObject, name, sizeof name));
    EXPECT_EQ(cxx_get_description(notObject, description, sizeof description), 0);
    EXPECT_STREQ(description, "");
  }
}

TEST(ObjectIntrospectionTest, ValidatesTypeNames) {
  for (const char* valid : {"3Foo", "N6rurere3BarE", "*N12_GLOBAL__N_15LocalE", "_Z"}) {
    EXPECT_TRUE(cxx_is_valid_type_name(valid)) << valid;
  }
  for (const char* invalid : {"", "*", "has space", "semi;colon", "tab\t"}) {
    EXPECT_FALSE(cxx_is_valid_type_name(invalid)) << invalid;
  }
  const std::string tooLong(200, 'a');
  EXPECT_FALSE(cxx_is_valid_type_name(tooLong.c_str()));
  EXPECT_FALSE(cxx_is_valid_type_name(nullptr));
}

// The copy reads the process it runs in. A child gets the parent's memory
// at the same addresses: one that copied by the parent's id would read the
// parent's value, not its own. Children made by fork and by a raw clone that
// runs no fork handlers.
int forkLikeThis(bool rawClone) {
  if (rawClone)
    return static_cast<int>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  return ::fork();
}

TEST(SafeMemoryChildTest, AChildCopiesItsOwnMemoryNotItsParents) {
  mem_set_force_pipe_fallback(false);
  for (const bool rawClone : {false, true}) {
    // The parent copies first, so that whatever it keeps of itself is set.
    volatile int marker = 1;
    int seen = 0;
    ASSERT_TRUE(mem_copy_safely(const_cast<int*>(&marker), &seen, sizeof seen));
    ASSERT_EQ(seen, 1);
    const int child = forkLikeThis(rawClone);
    ASSERT_GE(child, 0);
    if (child == 0) {
      marker = 2;
      int read = 0;
      const bool copied = mem_copy_safely(const_cast<int*>(&marker), &read, sizeof read);
      ::syscall(SYS_exit_group, copied ? read : 99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2)
        << (rawClone ? "raw clone" : "fork") << ": 1 is the parent's value, 99 a failed copy";
  }
}

// A child that shares its parent's memory (vfork) and copies before it
// exits or execs: the parent's copies go on reading the parent, not the
// child that is gone or the program that took its place. In a process made
// by fork that has copied nothing yet, as a program's first vfork would be.
TEST(SafeMemoryChildTest, AVforkChildLeavesItsParentsCopiesAlone) {
  mem_set_force_pipe_fallback(false);
  for (const bool execs : {false, true}) {
    const pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
      volatile int marker = 7;
      const pid_t inner = ::vfork();
      if (inner == 0) {
        int seen = 0;
        mem_copy_safely(const_cast<int*>(&marker), &seen, sizeof seen);
        if (execs) ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
        ::_exit(0);
      }
      int read = 0;
      const bool copied = mem_copy_safely(const_cast<int*>(&marker), &read, sizeof read);
      if (inner > 0) {
        ::kill(inner, SIGKILL);
        ::waitpid(inner, nullptr, 0);
      }
      ::_exit(copied ? read : 99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 7)
        << (execs ? "child exec'd" : "child exited") << ": 99 is a failed copy";
  }
}

// A vfork child shares its parent's memory, and with it the id the parent
// keeps. When another thread of the parent ends the parent before the child
// execs, a copy with the kept id fails with ESRCH; the copy asks the kernel
// for the id again and reads the (shared) memory through the child.
//
// The order is made, not waited for: the other thread ends the parent only
// once the vfork child has said on a pipe that it exists, so the parent is
// then certainly waiting in vfork; the child copies once its parent is gone.
TEST(SafeMemoryChildTest, AVforkChildWhoseParentIsGoneAsksForItsIdAgain) {
  mem_set_force_pipe_fallback(false);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    ::close(fds[0]);
    const pid_t self = ::getpid();
    volatile int marker = 5;
    int seen = 0;
    // The parent's id is in use before the child exists.
    if (!mem_copy_safely(const_cast<int*>(&marker), &seen, sizeof seen)) ::_exit(97);
    int born[2];
    if (::pipe(born) != 0) ::_exit(96);
    // Ends the whole parent, whose main thread waits in vfork by then.
    std::thread([bornRead = born[0]] {
      char byte = 0;
      while (::read(bornRead, &byte, 1) < 0 && errno == EINTR) {
      }
      ::syscall(SYS_exit_group, 0);
    }).detach();
    const pid_t inner = ::vfork();
    if (inner == 0) {
      (void)::write(born[1], "b", 1);
      // A bound only against a parent that never ends (reported as 'p').
      for (int i = 0; i < 60000 && ::getppid() == self; ++i) ::usleep(1000);
      int read = 0;
      const bool copied = mem_copy_safely(const_cast<int*>(&marker), &read, sizeof read);
      const char result = static_cast<char>(::getppid() == self ? 'p' : copied ? '0' + read : 'f');
      (void)::write(fds[1], &result, 1);
      ::_exit(0);
    }
    ::_exit(98);  // vfork failed
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "96, 97: the parent's pipe or copy failed; 98: no vfork";
  // The child ends on its own after its parent; the bound only turns a
  // child that hangs into a failure.
  pollfd ready{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 120000), 1) << "no word from the child";
  char result = 0;
  ASSERT_EQ(::read(fds[0], &result, 1), 1) << "the child ended without a word";
  ::close(fds[0]);
  EXPECT_EQ(result, '5') << "f: the copy failed; p: the parent never ended";
}

}  // namespace
