/*
 * Drives a real nginx through perform() and checks whole files, TLS trust, client certificates,
 * chunked echoes, ranges, a slow location and files added while it runs. The suite holds one
 * shared server, so tests that add files do so under paths of their own. Expected bodies mostly
 * come from deterministicBytes(), which rebuilds the same bytes from a size and a seed, so no
 * reference file is needed. The last test starts a server of its own, because it must see it stop.
 */
#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "tests/support/selftest/curl_client.h"

namespace pexamo::test {
namespace {

class NginxServerTest : public ::testing::Test {
 protected:
  // Taken once for the suite and given up at its end, since a static pointer would otherwise hold
  // the server until the process exits.
  static void SetUpTestSuite() { nginx_ = NginxServer::shared(); }
  static void TearDownTestSuite() { nginx_.reset(); }

  static std::string caFile() { return nginx_->certificates().caCertificate().string(); }

  static inline std::shared_ptr<NginxServer> nginx_;
};

TEST_F(NginxServerTest, ServesTheLargeFileWholeOverHttpAndHttps) {
  const std::string expected =
      deterministicBytes(nginx_->largeFileSize(), NginxServer::kLargeFileSeed);
  ASSERT_EQ(expected.size(), 10U * 1024 * 1024);
  for (const auto& url : {nginx_->httpUrl("/large.bin"), nginx_->httpsUrl("/large.bin")}) {
    const auto response = perform({.url = url, .caFile = caFile()});
    ASSERT_EQ(response.code, CURLE_OK) << url << ": " << response.error;
    EXPECT_EQ(response.status, 200);
    // EXPECT_TRUE on == rather than EXPECT_EQ, which would print both 10 MiB bodies on a
    // difference.
    EXPECT_TRUE(response.body == expected) << url << ": the body differs";
    EXPECT_FALSE(response.headers.at("etag").empty());
    EXPECT_FALSE(response.headers.at("last-modified").empty());
  }
}

TEST_F(NginxServerTest, TrustsOnlyWithTheTestCaAndTheRightHost) {
  struct Case {
    std::string url;
    std::string caFile;
    CURLcode expected;
  };
  // An empty caFile leaves curl with the system's trust store, which is not expected to know the
  // test CA. The third case keeps the right CA, so there it is the host name that must be refused.
  const Case cases[] = {
      {nginx_->httpsUrl("/large.bin"), caFile(), CURLE_OK},
      {nginx_->httpsUrl("/large.bin"), "", CURLE_PEER_FAILED_VERIFICATION},
      {nginx_->wrongHostHttpsUrl("/large.bin"), caFile(), CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& c : cases) {
    const auto response = perform({.url = c.url, .method = "HEAD", .caFile = c.caFile});
    EXPECT_EQ(response.code, c.expected)
        << c.url << " with CA '" << c.caFile << "': " << response.error;
  }
}

TEST_F(NginxServerTest, ClientCertificatePortWantsACertificateFromTheTestCa) {
  const auto& certs = nginx_->certificates();
  const auto without = perform({.url = nginx_->clientCertificateHttpsUrl("/large.bin"),
                                .method = "HEAD",
                                .caFile = caFile()});
  // nginx finishes the handshake without a certificate and refuses in HTTP, so the transfer
  // succeeds and the status is 400.
  ASSERT_EQ(without.code, CURLE_OK) << without.error;
  EXPECT_EQ(without.status, 400);
  const auto with = perform({.url = nginx_->clientCertificateHttpsUrl("/large.bin"),
                             .method = "HEAD",
                             .caFile = caFile(),
                             .clientCertificate = certs.client().certificate.string(),
                             .clientKey = certs.client().privateKey.string()});
  ASSERT_EQ(with.code, CURLE_OK) << with.error;
  EXPECT_EQ(with.status, 200);
}

TEST_F(NginxServerTest, EchoesAChunkedUploadWhole) {
  const std::string body = deterministicBytes(300 * 1024, 42);
  for (const auto& url : {nginx_->httpUrl("/echo"), nginx_->httpsUrl("/echo")}) {
    const auto response =
        perform({.url = url, .method = "POST", .body = body, .chunked = true, .caFile = caFile()});
    ASSERT_EQ(response.code, CURLE_OK) << url << ": " << response.error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), body.size()) << url;
    EXPECT_TRUE(response.body == body) << url << ": the echo differs";
  }
  // A body larger than nginx keeps in memory comes back from its temporary file.
  const std::string large = deterministicBytes(3 * 1024 * 1024, 43);
  const auto response =
      perform({.url = nginx_->httpUrl("/echo"), .method = "PUT", .body = large, .chunked = true});
  ASSERT_EQ(response.code, CURLE_OK) << response.error;
  EXPECT_TRUE(response.body == large) << "the echo of 3 MiB differs";
}

TEST_F(NginxServerTest, RangeWithIfRangeGivesPartialContentOnlyForTheCurrentFile) {
  const std::string contents = nginx_->addRandomFile("ranges/file.bin", 100000, 9);
  const auto url = nginx_->httpUrl("/ranges/file.bin");
  const auto head = perform({.url = url, .method = "HEAD"});
  ASSERT_EQ(head.code, CURLE_OK) << head.error;
  const std::string etag = head.headers.at("etag");

  struct Case {
    std::string ifRange;
    long status;
    std::string body;
  };
  // Both ends of a range count, so 1000-1499 is 500 bytes. A validator that does not match makes
  // the server ignore the range and send all 100000 bytes with 200.
  const Case cases[] = {
      {etag, 206, contents.substr(1000, 500)},
      {head.headers.at("last-modified"), 206, contents.substr(1000, 500)},
      {"\"another-version\"", 200, contents},
  };
  for (const auto& c : cases) {
    const auto response =
        perform({.url = url, .headers = {"Range: bytes=1000-1499", "If-Range: " + c.ifRange}});
    ASSERT_EQ(response.code, CURLE_OK) << response.error;
    EXPECT_EQ(response.status, c.status) << c.ifRange;
    EXPECT_TRUE(response.body == c.body) << c.ifRange << ": the body differs";
  }
  // An open range runs to the last byte: 100000 - 99990 leaves 10 bytes, 99990 to 99999.
  const auto partial = perform({.url = url, .headers = {"Range: bytes=99990-"}});
  EXPECT_EQ(partial.status, 206);
  EXPECT_EQ(partial.headers.at("content-range"), "bytes 99990-99999/100000");
}

TEST_F(NginxServerTest, SlowLocationCanBeAbortedMidway) {
  const std::string expected =
      deterministicBytes(nginx_->largeFileSize(), NginxServer::kLargeFileSeed);
  std::size_t receivedAtAbort = 0;
  const auto response = perform(
      {.url = nginx_->httpUrl("/slow/large.bin"), .onData = [&](const std::string& received) {
         // Called after each piece with the whole body so far, so this ends as the size at the
         // abort: the first one of 131072 bytes or more.
         receivedAtAbort = received.size();
         return received.size() < 128 * 1024;
       }});
  EXPECT_EQ(response.code, CURLE_WRITE_ERROR) << response.error;
  EXPECT_GE(receivedAtAbort, 128U * 1024);
  // A quarter of 10 MiB is 2.5 MiB; staying below it shows that the abort came early, not after a
  // burst of most of the file.
  EXPECT_LT(receivedAtAbort, expected.size() / 4);
  EXPECT_TRUE(response.body == expected.substr(0, response.body.size()))
      << "the slow location sends other bytes than the file";
  // A second request from the start still gets the first bytes right away.
  const auto head = perform({.url = nginx_->httpUrl("/slow/large.bin"), .method = "HEAD"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.at("content-length"), std::to_string(expected.size()));
}

TEST_F(NginxServerTest, HeadersRedirectAndFilesAddedAfterStart) {
  const auto headers = perform(
      {.url = nginx_->httpsUrl("/headers"), .headers = {"X-Pexamo-Test: 1"}, .caFile = caFile()});
  ASSERT_EQ(headers.code, CURLE_OK) << headers.error;
  // rfind() with position 0 can match only at the start, so this is a starts-with check.
  EXPECT_EQ(headers.body.rfind("GET /headers HTTP/1.1\r\n", 0), 0U) << headers.body;
  EXPECT_NE(headers.body.find("X-Pexamo-Test: 1\r\n"), std::string::npos) << headers.body;

  nginx_->addFile("late/added.txt", "added after start");
  const auto redirect = perform({.url = nginx_->httpUrl("/redirect/late/added.txt")});
  // perform() does not follow redirects, so the 302 itself is seen.
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers.at("location"), nginx_->httpUrl("/late/added.txt"));
  const auto added = perform({.url = nginx_->httpUrl("/late/added.txt")});
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.body, "added after start");
  EXPECT_EQ(added.headers.at("content-type"), "text/plain");
}

TEST(NginxServerOwnTest, ExtraDirectivesAndStopping) {
  std::filesystem::path dir;
  std::string url;
  {
    // Destroyed at the closing brace, so the path and the URL are copied out for the checks that
    // follow.
    const NginxServer nginx(
        {.extraServerDirectives = "location = /teapot { return 418; }", .largeFileSize = 1024});
    dir = nginx.docroot().parent_path();
    url = nginx.httpUrl("/teapot");
    EXPECT_EQ(perform({.url = url}).status, 418);
    EXPECT_EQ(readFile(nginx.docroot() / "large.bin"), deterministicBytes(1024, 1));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The port must refuse connections once the destructor returns, so nginx has to be gone by then.
  EXPECT_EQ(perform({.url = url}).code, CURLE_COULDNT_CONNECT);
}

}  // namespace
}  // namespace pexamo::test
