// Handing URLs from a later launch to the running window: the private runtime
// directory, the instance lock, the socket protocol and its limits, and the
// check of the peer's user.
#include "app/url_handoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/pexamo_app_entry.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"

namespace pexamo::window_test {
namespace {

namespace fs = std::filesystem;

// Sets XDG_RUNTIME_DIR for one scope.
class RuntimeDirScope final {
 public:
  explicit RuntimeDirScope(const char* value) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    if (value) {
      ::setenv("XDG_RUNTIME_DIR", value, 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  ~RuntimeDirScope() {
    if (old_) {
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A raw client: sends `bytes`, optionally without ending its side, and reads
// the answer. Returns the answer byte; 'C' when it cannot connect, 'E' at end
// of file, 'R' when the server dropped the connection, 'T' when no answer
// came in time.
char rawExchange(const fs::path& socketPath, const std::string& bytes, bool endWriting = true) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 'C';
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may stop reading at its limit
    sent += static_cast<std::size_t>(n);
  }
  if (endWriting) ::shutdown(fd, SHUT_WR);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char answer = 0;
  const ssize_t n = ::recv(fd, &answer, 1, 0);
  const int error = errno;
  ::close(fd);
  errno = error;
  if (n == 1) return answer;
  if (n == 0) return 'E';
  return errno == ECONNRESET ? 'R' : 'T';
}

// Runs `work` on a thread while the main thread serves Qt's events.
template <class T>
T whileServing(std::function<T()> work) {
  std::optional<T> result;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    result = work();
    done = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 20000));
  worker.join();
  return *result;
}

TEST(HandoffDirectory, OnlyAPrivateRuntimeDirectoryOfThisUser) {
  const pexamo::test::TempDir dir("pexamo-runtime");
  {
    const RuntimeDirScope scope(nullptr);
    EXPECT_EQ(handoffDirectory(), std::nullopt);
  }
  {
    const RuntimeDirScope scope("relative/runtime");
    EXPECT_EQ(handoffDirectory(), std::nullopt);
  }
  const fs::path open = dir / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  {
    const RuntimeDirScope scope(open.c_str());
    EXPECT_EQ(handoffDirectory(), std::nullopt);
  }
  const fs::path runtime = dir / "runtime";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  {
    const RuntimeDirScope scope(runtime.c_str());
    const auto found = handoffDirectory();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, runtime / "pexamo");
    struct stat info {};
    ASSERT_EQ(::stat(found->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(handoffSocketPath(*found), runtime / "pexamo" / "handoff.sock");
  }
  // A link planted in its place is not followed.
  const fs::path planted = dir / "planted";
  fs::create_directory(planted);
  ::chmod(planted.c_str(), 0700);
  fs::create_directory_symlink(open, planted / "pexamo");
  {
    const RuntimeDirScope scope(planted.c_str());
    EXPECT_EQ(handoffDirectory(), std::nullopt);
  }
}

TEST(HandoffText, WhatMayBeHandedOver) {
  for (const std::string& text :
       {std::string(), std::string("varnel://auth?access_token=a&user_email=b%40c"),
        std::string("com.brumor.marketplace.ios.eu://auth/callback?code=1"),
        std::string("https://example.com/é"), std::string("x:")}) {
    EXPECT_TRUE(isAcceptableHandoffText(text)) << text;
  }
  for (const std::string& text :
       {std::string("no scheme"), std::string(":x"), std::string("1abc:x"), std::string("a b:x"),
        std::string("varnel://a\nb"), std::string("varnel://a\rb"), std::string("varnel://a\tb"),
        std::string("varnel://a\x7f"), std::string("varnel://\xc2\x85"),
        std::string("varnel://\xff"), std::string("varnel://\xc0\xaf"),
        std::string("varnel://\xed\xa0\x80"), std::string("varnel://a\0b", 11),
        "varnel://" + std::string(kMaxHandoffURLBytes, 'a')}) {
    EXPECT_FALSE(isAcceptableHandoffText(text)) << text.substr(0, 40);
  }
}

TEST(InstanceLockTest, OneHolderAtATime) {
  const pexamo::test::TempDir dir("pexamo-lock");
  auto first = InstanceLock::tryClaim(dir.path());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(InstanceLock::tryClaim(dir.path()).has_value());
  // Another process cannot take it either.
  const pid_t child = ::fork();
  if (child == 0) _exit(InstanceLock::tryClaim(dir.path()).has_value() ? 1 : 0);
  const auto end = pexamo::test::waitForChild(child);
  EXPECT_TRUE(end.succeeded()) << end.describe();
  // The lock file is no child's to keep: started programs do not inherit it.
  struct stat info {};
  ASSERT_EQ(::stat((dir / "instance.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  first.reset();
  EXPECT_TRUE(InstanceLock::tryClaim(dir.path()).has_value());
}

class HandoffServerTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<URLHandoffServer>(handoffSocketPath(dir_.path()));
    received_ = std::make_unique<QSignalSpy>(server_.get(), &URLHandoffServer::received);
  }
  HandoffResult send(const std::string& text) {
    const fs::path path = server_->socketPath();
    return whileServing<HandoffResult>([path, text] { return handOffURL(path, text); });
  }
  char sendRaw(const std::string& bytes, bool endWriting = true) {
    const fs::path path = server_->socketPath();
    return whileServing<char>(
        [path, bytes, endWriting] { return rawExchange(path, bytes, endWriting); });
  }

  pexamo::test::TempDir dir_{"pexamo-handoff"};
  std::unique_ptr<URLHandoffServer> server_;
  std::unique_ptr<QSignalSpy> received_;
};

TEST_F(HandoffServerTest, DeliversOneURLPerConnection) {
  struct stat info {};
  ASSERT_EQ(::stat(server_->socketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string url = "varnel://auth?access_token=tok&user_email=dev%40example.test";
  EXPECT_EQ(send(url), HandoffResult::delivered);
  EXPECT_EQ(send(""), HandoffResult::delivered);
  const std::string longest = "x:" + std::string(kMaxHandoffURLBytes - 2, 'a');
  EXPECT_EQ(send(longest), HandoffResult::delivered);
  ASSERT_EQ(received_->count(), 3);
  EXPECT_EQ((*received_)[0][0].toString().toStdString(), url);
  EXPECT_EQ((*received_)[1][0].toString(), "");
  EXPECT_EQ((*received_)[2][0].toString().size(), static_cast<qsizetype>(kMaxHandoffURLBytes));
}

TEST_F(HandoffServerTest, RefusesWhatItCannotTakeAndDeliversNothing) {
  // Past the limit, not UTF-8, not a URL: refused on the server's side.
  EXPECT_EQ(sendRaw("x:" + std::string(kMaxHandoffURLBytes, 'a')), '0');
  EXPECT_EQ(sendRaw("varnel://\xff\xfe"), '0');
  EXPECT_EQ(sendRaw("just words"), '0');
  EXPECT_EQ(sendRaw("varnel://a\nfake: header"), '0');
  // The client refuses such texts before connecting.
  EXPECT_EQ(send("x:" + std::string(kMaxHandoffURLBytes, 'a')), HandoffResult::refused);
  // A client that never ends its text is dropped after the time limit.
  server_->setConnectionTimeout(std::chrono::milliseconds(200));
  EXPECT_EQ(sendRaw("varnel://slow", /*endWriting=*/false), '0');
  EXPECT_EQ(received_->count(), 0);
  // And the server still serves the next one.
  EXPECT_EQ(send("varnel://after"), HandoffResult::delivered);
  EXPECT_EQ(received_->count(), 1);
}

// Clients that connect and say nothing yet, as launches do that the system
// has not scheduled again; they stay open until the object goes.
class HeldConnections final {
 public:
  HeldConnections(const fs::path& socketPath, int count) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~HeldConnections() {
    for (const int fd : fds_) ::close(fd);
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

bool receivedText(const QSignalSpy& spy, const std::string& text) {
  for (const auto& arguments : spy) {
    if (arguments.at(0).toString().toStdString() == text) return true;
  }
  return false;
}

TEST_F(HandoffServerTest, AURLArrivingBesideManyOpenConnectionsIsDelivered) {
  EXPECT_EQ(server_->maxConnections(), std::min<std::size_t>(256, [] {
              rlimit limit{};
              ::getrlimit(RLIMIT_NOFILE, &limit);
              return static_cast<std::size_t>(limit.rlim_cur / 4);
            }()));
  const HeldConnections held(server_->socketPath(), 40);
  ASSERT_EQ(held.size(), 40u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server_->connectionCount() == 40; }, 20000));
  const fs::path path = server_->socketPath();
  const std::string url = "varnel://auth?access_token=tok&user_email=dev%40example.test";
  // A generous wait: what counts is that it is delivered, not how fast.
  EXPECT_EQ(whileServing<HandoffResult>(
                [path, url] { return handOffURL(path, url, std::chrono::seconds(30)); }),
            HandoffResult::delivered);
  EXPECT_TRUE(receivedText(*received_, url));
}

TEST_F(HandoffServerTest, AtTheLimitAHandoffWaitsItsTurn) {
  server_->setMaxConnections(4);
  // The held clients are dropped after this long, which frees the places.
  server_->setConnectionTimeout(std::chrono::milliseconds(300));
  const HeldConnections held(server_->socketPath(), 4);
  ASSERT_EQ(held.size(), 4u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server_->connectionCount() == 4; }, 20000));
  const fs::path path = server_->socketPath();
  const std::string url = "varnel://waited";
  EXPECT_EQ(whileServing<HandoffResult>(
                [path, url] { return handOffURL(path, url, std::chrono::seconds(30)); }),
            HandoffResult::delivered);
  EXPECT_TRUE(receivedText(*received_, url));
  EXPECT_LE(server_->connectionCount(), 4u);
}

TEST_F(HandoffServerTest, ServesOnlyTheSameUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // A directory and socket that another user could reach, so that only the
  // server's own check stands in the way.
  char pattern[] = "/tmp/pexamo-handoff-peer.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path open = pattern;
  ::chmod(open.c_str(), 0711);
  {
    URLHandoffServer server(open / "handoff.sock");
    ::chmod(server.socketPath().c_str(), 0666);
    QSignalSpy received(&server, &URLHandoffServer::received);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
      const char answer = rawExchange(server.socketPath(), "varnel://from-another-user");
      // Connected, then dropped without an answer.
      _exit(answer == 'E' || answer == 'R' ? 0 : answer == 'C' ? 2 : 1);
    }
    // The server answers on this thread's event loop while the child waits.
    const auto end = pexamo::test::waitForChild(
        child, {.bound = std::chrono::seconds(20), .meanwhile = [] { QTest::qWait(1); }});
    EXPECT_TRUE(end.succeeded()) << end.describe();
    EXPECT_EQ(received.count(), 0);
  }
  fs::remove_all(open);
}

TEST_F(HandoffServerTest, ReplacesAStaleSocketButNothingElse) {
  const fs::path path = server_->socketPath();
  received_.reset();
  server_.reset();
  EXPECT_FALSE(fs::exists(path));
  // A socket left behind by an instance that died.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  EXPECT_EQ(handOffURL(path, "varnel://x", std::chrono::milliseconds(100)),
            HandoffResult::noListener);
  server_ = std::make_unique<URLHandoffServer>(path);
  received_ = std::make_unique<QSignalSpy>(server_.get(), &URLHandoffServer::received);
  EXPECT_EQ(send("varnel://x"), HandoffResult::delivered);
  server_.reset();
  // A file of another kind in the way is left alone.
  dir_.writeFile("handoff.sock", "not a socket");
  EXPECT_THROW(URLHandoffServer{path}, std::system_error);
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST(LaunchURL, TheFirstArgumentWithAURLScheme) {
  using Arguments = std::vector<std::string>;
  EXPECT_EQ(launchURL({}), std::nullopt);
  EXPECT_EQ(launchURL(Arguments{"varnel://auth?x=1"}), "varnel://auth?x=1");
  EXPECT_EQ(launchURL(Arguments{"-platform", "offscreen:x=1", "varnel://a"}), "varnel://a");
  EXPECT_EQ(
      launchURL(Arguments{"--reverse", "/home/dev/file", "com.brumor.marketplace.ios.eu://b"}),
      "com.brumor.marketplace.ios.eu://b");
  EXPECT_EQ(launchURL(Arguments{"relative/path", "plain"}), std::nullopt);
}

}  // namespace
}  // namespace pexamo::window_test
