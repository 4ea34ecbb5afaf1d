// The encrypted file storage with the failsafe coder, on real files in a
// private directory; other processes are flock(1) holding a file's lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "auth/distributed_lock.h"
#include "auth/failsafe_secure_coder.h"
#include "auth/file_based_key_value_storage.h"
#include "auth/session.h"
#include "platform/coding/json_decoder.h"
#include "tests/auth/auth_test_support.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/fixtures.h"

namespace varnel::auth {
namespace {

namespace fs = std::filesystem;
namespace coding = platform::coding;
using pexamo::test::Process;
using pexamo::test::TempDir;
using test::isLockedElsewhere;
const std::string kFileKey(kActiveSessionKey);

Session fileSession(std::string token) {
  return {token, coding::dateFromSecondsSince2001(1000), "r-" + token,
          coding::dateFromSecondsSince2001(2000)};
}

class FileStorageTest : public ::testing::Test {
 protected:
  std::shared_ptr<FileBasedKeyValueStorage> make(std::string prefix, fs::path dir = {}) {
    return std::make_shared<FileBasedKeyValueStorage>(
        std::move(prefix), FileBasedKeyValueStorage::Configuration{dir.empty() ? dir_.path() : dir,
                                                                   "client-1", coder_});
  }
  platform::Result<std::optional<Session>> get(FileBasedKeyValueStorage& storage) {
    return test::awaitResult<std::optional<Session>>(
        [&](auto done) { storage.get<Session>(kFileKey, done); });
  }
  platform::Result<void> set(FileBasedKeyValueStorage& storage, const Session& value) {
    return test::awaitResult<void>([&](auto done) { storage.set(value, kFileKey, done); });
  }
  platform::Result<void> remove(FileBasedKeyValueStorage& storage) {
    return test::awaitResult<void>([&](auto done) { storage.removeValue(kFileKey, done); });
  }

  TempDir dir_{"pexamo-auth-files"};
  std::shared_ptr<const FailsafeSecureCoder> coder_ = std::make_shared<const FailsafeSecureCoder>(
      FailsafeSecureCoder::Settings{}, [] { return std::string("UUID-TEST"); });
};

TEST_F(FileStorageTest, MissingFilesAreNothingAndCreateNothing) {
  const auto fsStorage = make("fs");
  EXPECT_EQ(fsStorage->description(), "FileBasedKeyValueStorage.fs");
  const auto read = get(*fsStorage);
  ASSERT_TRUE(read.isSuccess());
  EXPECT_FALSE(read.success()->has_value());
  EXPECT_TRUE(remove(*fsStorage).isSuccess());
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(FileStorageTest, AWriteLeavesOneEncrypted0600FileThatReadsBack) {
  const auto fsStorage = make("fs");
  ASSERT_TRUE(set(*fsStorage, fileSession("a")).isSuccess());
  const fs::path file = dir_ / "fs.com.varnel.active-session";
  EXPECT_EQ(fsStorage->fileURL(kFileKey), file);
  // The data file and its lock file, nothing else (no temporary file left).
  std::vector<fs::path> files(fs::directory_iterator(dir_.path()), {});
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{file, fsStorage->lockFileURL(kFileKey)}));
  EXPECT_EQ(fsStorage->lockFileURL(kFileKey), dir_ / "fs.com.varnel.active-session.lock");
  EXPECT_EQ(test::permissions(file), 0600u);
  EXPECT_EQ(test::permissions(fsStorage->lockFileURL(kFileKey)), 0600u);
  const std::string bytes = pexamo::test::readFile(file);
  EXPECT_EQ(bytes.size() % 16, 0u);
  EXPECT_FALSE(nlohmann::json::accept(bytes));  // the coder's output, not JSON
  const Bytes plain =
      coder_->decode(Bytes(bytes.begin(), bytes.end()), kFileKey, SecureCodingContext{"client-1"});
  EXPECT_EQ(coding::JSONDecoder().decode<Session>(plain), fileSession("a"));

  // A later write replaces the file whole: a reader that opened the old one
  // keeps reading the old bytes.
  const int before = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  ASSERT_TRUE(set(*fsStorage, fileSession("b")).isSuccess());
  EXPECT_EQ(get(*fsStorage).value(), fileSession("b"));
  EXPECT_EQ(test::permissions(file), 0600u);
  std::string old(bytes.size() + 1, '\0');
  EXPECT_EQ(::pread(before, old.data(), old.size(), 0), static_cast<ssize_t>(bytes.size()));
  old.resize(bytes.size());
  EXPECT_EQ(old, bytes);
  ::close(before);
}

TEST_F(FileStorageTest, PrefixesKeepSeparateFiles) {
  const auto one = make("se");
  const auto two = make("fs");
  ASSERT_TRUE(set(*one, fileSession("one")).isSuccess());
  ASSERT_TRUE(set(*two, fileSession("two")).isSuccess());
  ASSERT_TRUE(remove(*one).isSuccess());
  EXPECT_FALSE(fs::exists(dir_ / "se.com.varnel.active-session"));
  EXPECT_EQ(get(*two).value(), fileSession("two"));
}

TEST_F(FileStorageTest, AFileThatDoesNotDecryptFailsWithTheCodersErrorAndStays) {
  const auto fsStorage = make("fs");
  const fs::path file = dir_.writeFile("fs.com.varnel.active-session", std::string(17, 'x'));
  const auto read = get(*fsStorage);
  ASSERT_NE(test::errorAs<FailsafeSecureCoder::Error>(read), nullptr);
  EXPECT_EQ(test::errorAs<FailsafeSecureCoder::Error>(read)->kind(),
            FailsafeSecureCoder::Error::Kind::decryptionError);
  EXPECT_TRUE(fs::exists(file));

  // Decrypting bytes that are not the stored type: the decoder's error.
  const Bytes notASession =
      coder_->encode(Bytes{'[', ']'}, kFileKey, SecureCodingContext{"client-1"});
  dir_.writeFile("fs.com.varnel.active-session",
                 std::string(notASession.begin(), notASession.end()));
  EXPECT_NE(test::errorAs<coding::DecodingError>(get(*fsStorage)), nullptr);
}

TEST_F(FileStorageTest, AnEmptyFileHoldsNothing) {
  const auto fsStorage = make("fs");
  dir_.writeFile("fs.com.varnel.active-session", "");
  const auto read = get(*fsStorage);
  ASSERT_TRUE(read.isSuccess()) << read.failure()->description();
  EXPECT_FALSE(read.success()->has_value());
  ASSERT_TRUE(set(*fsStorage, fileSession("a")).isSuccess());
  EXPECT_EQ(get(*fsStorage).value(), fileSession("a"));
}

TEST_F(FileStorageTest, AWriteIntoAMissingDirectoryFailsToLock) {
  const auto fsStorage = make("fs", dir_ / "missing");
  const auto written = set(*fsStorage, fileSession("a"));
  ASSERT_NE(test::errorAs<DataError>(written), nullptr);
  EXPECT_EQ(test::errorAs<DataError>(written)->kind(), DataError::Kind::failedToLockFile);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // Reading and removing there are nothing and success.
  EXPECT_TRUE(get(*fsStorage).isSuccess());
  EXPECT_TRUE(remove(*fsStorage).isSuccess());
}

TEST_F(FileStorageTest, AWriteWaitsForAnotherProcessHoldingTheFilesLock) {
  const auto fsStorage = make("fs");
  ASSERT_TRUE(set(*fsStorage, fileSession("first")).isSuccess());
  const fs::path file = fsStorage->lockFileURL(kFileKey);
  const fs::path marker = dir_ / "released";
  Process holder =
      Process::spawn({.argv = {"flock", file.string(), "/usr/bin/python3", "-c",
                               "import sys, time; time.sleep(1); open(sys.argv[1], 'w').close()",
                               marker.string()}});
  ASSERT_TRUE(pexamo::test::waitUntil([&] { return isLockedElsewhere(file); }));
  ASSERT_TRUE(set(*fsStorage, fileSession("second")).isSuccess());
  EXPECT_TRUE(fs::exists(marker));  // the write came after the other process let go
  EXPECT_EQ(get(*fsStorage).value(), fileSession("second"));
  holder.waitFor(std::chrono::seconds(30));
}

TEST_F(FileStorageTest, LinksInTheFilesPlaceAreNotFollowed) {
  const fs::path target = dir_.writeFile("elsewhere", "precious");
  fs::create_symlink(target, dir_ / "fs.com.varnel.active-session");
  const auto fsStorage = make("fs");
  EXPECT_TRUE(set(*fsStorage, fileSession("a")).isFailure());
  EXPECT_TRUE(get(*fsStorage).isFailure());
  EXPECT_EQ(pexamo::test::readFile(target), "precious");
}

TEST_F(FileStorageTest, ConditionalWritesJudgeWhatIsStoredUnderTheLock) {
  const auto fsStorage = make("fs");
  const auto writeIf = [&](const Session& value, bool approve) {
    return test::awaitResult<bool>([&](auto done) {
      fsStorage->setValueIf(
          AnyCodable::make(value), kFileKey, CodableType::of<Session>(),
          [approve](const platform::Result<StoredValue>&) { return approve; }, done);
    });
  };
  // Refused with nothing stored: no file is left behind.
  EXPECT_FALSE(writeIf(fileSession("a"), false).value());
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  EXPECT_TRUE(writeIf(fileSession("a"), true).value());
  EXPECT_FALSE(writeIf(fileSession("b"), false).value());
  EXPECT_EQ(get(*fsStorage).value(), fileSession("a"));

  // The test sees the stored value. Shared: when the wait for the answer
  // gives up, the test may still be called on the storage's queue.
  const auto seen = std::make_shared<std::optional<std::string>>();
  const auto removed = test::awaitResult<bool>([&](auto done) {
    fsStorage->removeIf<Session>(
        kFileKey,
        [seen](const platform::Result<std::optional<Session>>& current) {
          *seen = (*current.success())->sessionToken;
          return true;
        },
        done);
  });
  EXPECT_TRUE(removed.value());
  EXPECT_EQ(*seen, "a");
  EXPECT_FALSE(fs::exists(fsStorage->fileURL(kFileKey)));
}

// The threads of this process, from /proc.
int threadCount() {
  const std::string status = pexamo::test::readFile("/proc/self/status");
  const std::size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

// Writes the new and the old session in turn, as fast as it can, until it is
// killed; reports on `ready` once the first write is complete. Runs in a
// forked child of a process that has no other threads.
[[noreturn]] void writeUntilKilled(const fs::path& dir,
                                   const std::shared_ptr<const FailsafeSecureCoder>& coder,
                                   int ready) {
  const auto storage = std::make_shared<FileBasedKeyValueStorage>(
      "fs", FileBasedKeyValueStorage::Configuration{dir, "client-1", coder});
  for (std::uint64_t round = 0;; ++round) {
    const Session value = fileSession(round % 2 == 0 ? "new" : "old");
    const auto written =
        test::awaitResult<void>([&](auto done) { storage->set(value, kFileKey, done); });
    if (!written.isSuccess()) ::_exit(3);
    if (round == 0) {
      const char byte = 1;
      if (::write(ready, &byte, 1) != 1) ::_exit(4);
      ::close(ready);
    }
  }
}

// A writer killed at any moment (SIGKILL: nothing of it runs afterwards) must
// leave one of the sessions it wrote, never a cut or empty file. The writers
// are forked: this process touches no storage (and so starts no thread) until
// the last one is gone, and reads the file as the storage would.
TEST_F(FileStorageTest, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewSession) {
  if (threadCount() != 1) {
    GTEST_SKIP() << "forks writers: needs a process of its own without threads (as ctest runs it)";
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delayUs(0, 20000);
  const fs::path file = dir_ / "fs.com.varnel.active-session";
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::close(ready[0]);
      writeUntilKilled(dir_.path(), coder_, ready[1]);
    }
    ::close(ready[1]);
    pollfd wait{ready[0], POLLIN, 0};
    const int polled = ::poll(&wait, 1, 60000);
    char byte = 0;
    const bool started = polled == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (started) {
      // The moment of the kill is the point of the test, not a wait for something.
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    }
    ::kill(writer, SIGKILL);
    const auto end = pexamo::test::waitForChild(writer, {.what = "the killed writer"});
    ASSERT_TRUE(started) << "the writer did not write (" << end.describe() << ")";
    ASSERT_EQ(end.status.signal, SIGKILL) << end.describe();

    const std::string bytes = pexamo::test::readFile(file);
    ASSERT_FALSE(bytes.empty()) << "the session is gone";
    Session stored;
    try {
      const Bytes plain = coder_->decode(Bytes(bytes.begin(), bytes.end()), kFileKey,
                                         SecureCodingContext{"client-1"});
      stored = coding::JSONDecoder().decode<Session>(plain);
    } catch (...) {
      FAIL() << platform::Error::fromCurrentException().description();
    }
    EXPECT_TRUE(stored == fileSession("old") || stored == fileSession("new"))
        << stored.sessionToken;
  }
  // Through the storage too; what a killed writer left behind goes with the
  // next write.
  const auto fsStorage = make("fs");
  const auto read = get(*fsStorage);
  ASSERT_TRUE(read.isSuccess()) << read.failure()->description();
  ASSERT_TRUE(read.success()->has_value());
  ASSERT_TRUE(set(*fsStorage, fileSession("last")).isSuccess());
  EXPECT_EQ(get(*fsStorage).value(), fileSession("last"));
  std::vector<fs::path> files(fs::directory_iterator(dir_.path()), {});
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{file, fsStorage->lockFileURL(kFileKey)}));
}

}  // namespace
}  // namespace varnel::auth
