/*
 * Checks the httpbin peer and the start of Python peers from outside, through libcurl. The first
 * two tests use the one shared server and compare its JSON answers with what was sent; the last
 * starts a script of its own that is meant to fail.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/fixtures.h"
#include "tests/support/selftest/curl_client.h"

namespace pexamo::test {
namespace {

TEST(HttpbinServerTest, AnswersGetWithItsUrl) {
  const auto httpbin = HttpbinServer::shared();
  EXPECT_EQ(HttpbinServer::shared(), httpbin);
  EXPECT_EQ(httpbin->baseUrl(), "http://127.0.0.1:" + std::to_string(httpbin->port()));

  const auto response = perform({.url = httpbin->url("/get?a=1"), .headers = {"X-Test: yes"}});
  ASSERT_EQ(response.code, CURLE_OK) << response.error;
  EXPECT_EQ(response.status, 200);
  const auto json = nlohmann::json::parse(response.body);
  EXPECT_EQ(json.at("url"), httpbin->url("/get?a=1"));
  EXPECT_EQ(json.at("args").at("a"), "1");
  EXPECT_EQ(json.at("headers").at("X-Test"), "yes");
}

TEST(HttpbinServerTest, EchoesPostBodiesAndRefusesChunkedOnes) {
  const auto httpbin = HttpbinServer::shared();
  const auto posted = perform({.url = httpbin->url("/post"), .method = "POST", .body = "hello"});
  ASSERT_EQ(posted.code, CURLE_OK) << posted.error;
  EXPECT_EQ(nlohmann::json::parse(posted.body).at("data"), "hello");

  // Chunked uploads go to NginxServer's /echo instead.
  const auto chunked =
      perform({.url = httpbin->url("/post"), .method = "POST", .body = "hello", .chunked = true});
  // The refusal is a complete HTTP answer, so the transfer itself succeeds and the status alone
  // shows it.
  ASSERT_EQ(chunked.code, CURLE_OK) << chunked.error;
  EXPECT_EQ(chunked.status, 501);
}

TEST(PythonServerTest, AScriptThatFailsReportsItsLog) {
  const TempDir dir;
  // Writes to stderr before it exits with 4, so the error can be checked for both the exit code
  // and the log.
  const auto script = dir.writeFile("broken.py",
                                    "import sys\n"
                                    "print('marker of the broken peer', file=sys.stderr)\n"
                                    "sys.exit(4)\n");
  try {
    // The constructor must throw; reaching FAIL() means that the broken script counted as started.
    const PythonServer server({.script = script, .name = "broken"});
    FAIL() << "the broken peer started";
  } catch (const PeerStartError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("broken did not start: it exited with code 4"), std::string::npos)
        << message;
    EXPECT_NE(message.find("marker of the broken peer"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace pexamo::test
