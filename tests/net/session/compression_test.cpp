// The deflate request compressor as an interceptor of a session and of one
// request: what reaches nginx's echo and httpbin inflates (python's zlib) to
// the original body; an existing Content-Encoding fails, is replaced or
// passes; the shouldCompressBodyData closure can keep a body as it is.
#include <gtest/gtest.h>

#include "net/features/deflate_request_compressor.h"
#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

using Reply = DataResponse<SharedBytes>;
using Behavior = DeflateRequestCompressor::DuplicateHeaderBehavior;

// zlib.decompress of the bytes, by the system's python.
std::optional<std::string> inflated(const Bytes& compressed) {
  const auto result = pexamo::test::runCommand(
      {pexamo::test::kSystemPython, "-c",
       "import sys, zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))"},
      std::string_view(reinterpret_cast<const char*>(compressed.data()), compressed.size()));
  if (result.exitCode != 0) return std::nullopt;
  return result.stdoutText;
}

// The body httpbin received, as bytes (it reports binary bodies as a base64
// data URL), by the system's python.
Bytes receivedBody(const std::optional<Bytes>& httpbinReply) {
  const auto reply = httpbinReply.value_or(Bytes{});
  const auto result = pexamo::test::runCommand(
      {pexamo::test::kSystemPython, "-c",
       "import sys, json, base64\n"
       "d = json.load(sys.stdin)['data']\n"
       "if d.startswith('data:') and ';base64,' in d:\n"
       "    sys.stdout.buffer.write(base64.b64decode(d.split(',', 1)[1]))\n"
       "else:\n"
       "    sys.stdout.buffer.write(d.encode('utf-8'))\n"},
      std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  return bytesOf(result.stdoutText);
}

std::optional<std::string> receivedHeader(const Reply& reply, const std::string& name) {
  const auto headers = jsonOf(reply.data)["headers"];
  if (!headers.contains(name)) return std::nullopt;
  return headers[name].get<std::string>();
}

const std::string kBody = [] {
  std::string body;
  for (int i = 0; i < 400; ++i) body += "line " + std::to_string(i) + " of a compressible body\n";
  return body;
}();

class CompressionTest : public SessionTest {
 protected:
  static void SetUpTestSuite() {
    SessionTest::SetUpTestSuite();
    nginx_ = pexamo::test::NginxServer::shared();
  }

  // POSTs kBody with the given extra headers and request interceptor. The
  // handler holds its slot itself: after a timeout it may still come.
  Reply post(Session& session, const std::string& target, std::optional<HTTPHeaders> headers = {},
             std::shared_ptr<RequestInterceptor> interceptor = nullptr) {
    const auto reply = std::make_shared<std::optional<Reply>>();
    session
        .request(target, HTTPMethod::post, std::nullopt, std::make_shared<const URLEncoding>(),
                 std::move(headers), std::move(interceptor),
                 [](platform::URLRequest& request) {
                   request.httpBody = bytesOf(kBody);
                   request.setValue("text/plain", "Content-Type");
                 })
        ->response([reply](const Reply& r) { *reply = r; });
    EXPECT_TRUE(waitFor([&] { return reply->has_value(); }));
    return reply->value();  // throws, failing the test, when no reply came
  }

  static inline std::shared_ptr<pexamo::test::NginxServer> nginx_;
};

TEST_F(CompressionTest, TheSessionsCompressorSendsABodyThatInflatesToTheOriginal) {
  SessionOptions options;
  options.interceptor = makeDeflateCompressor();
  const auto session = makeSession(options);

  const auto echoed = post(*session, nginx_->httpUrl("/echo"));
  ASSERT_TRUE(echoed.data);
  ASSERT_GE(echoed.data->size(), 2u);
  EXPECT_EQ((*echoed.data)[0], 0x78);
  EXPECT_EQ((*echoed.data)[1], 0x5e);
  EXPECT_LT(echoed.data->size(), kBody.size());
  EXPECT_EQ(inflated(*echoed.data), kBody);

  const auto received = post(*session, url("/post"));
  EXPECT_EQ(receivedHeader(received, "Content-Encoding"), "deflate");
  EXPECT_EQ(inflated(receivedBody(received.data)), kBody);
  // A request without a body passes unchanged, and so does an upload, whose
  // body is not part of its URL request.
  std::optional<Reply> plain;
  session->request(url("/get"))->response([&](const Reply& r) { plain = r; });
  std::optional<Reply> uploaded;
  session
      ->uploadData(bytesOf(kBody), url("/post"), HTTPMethod::post,
                   HTTPHeaders{{"Content-Type", "text/plain"}})
      ->response([&](const Reply& r) { uploaded = r; });
  ASSERT_TRUE(waitFor([&] { return plain && uploaded; }));
  EXPECT_EQ(receivedHeader(*plain, "Content-Encoding"), std::nullopt);
  EXPECT_EQ(receivedHeader(*uploaded, "Content-Encoding"), std::nullopt);
  EXPECT_EQ(textOf(receivedBody(uploaded->data)), kBody);
}

TEST_F(CompressionTest, ARequestsOwnCompressorFollowsItsDuplicateHeaderBehavior) {
  const auto session = makeSession();
  // The header name in another case still counts as present.
  const HTTPHeaders gzip{{"content-encoding", "gzip"}};
  struct Case {
    std::string label;
    std::optional<HTTPHeaders> headers;
    Behavior behavior;
    // Content-Encoding seen by httpbin; none: the adaptation fails.
    std::optional<std::string> encoding;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {"no header, error", std::nullopt, Behavior::error, "deflate", true},
      {"header, error", gzip, Behavior::error, std::nullopt, false},
      {"header, replace", gzip, Behavior::replace, "deflate", true},
      {"header, skip", gzip, Behavior::skip, "gzip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto reply =
        post(*session, url("/post"), c.headers, makeDeflateCompressor(c.behavior, nullptr));
    if (!c.encoding) {
      ASSERT_TRUE(reply.error());
      ASSERT_TRUE(reply.error()->isRequestAdaptationError());
      const auto underlying = reply.error()->underlyingError();
      ASSERT_TRUE(underlying);
      EXPECT_TRUE(underlying->is<DeflateRequestCompressor::DuplicateHeaderError>());
      EXPECT_FALSE(reply.response);
      continue;
    }
    ASSERT_FALSE(reply.error()) << reply.error()->description();
    EXPECT_EQ(receivedHeader(reply, "Content-Encoding"), c.encoding);
    const Bytes body = receivedBody(reply.data);
    if (c.compressed) {
      EXPECT_EQ(inflated(body), kBody);
    } else {
      EXPECT_EQ(textOf(body), kBody);
    }
  }
}

TEST_F(CompressionTest, TheClosureDecidesWhichBodiesAreCompressed) {
  std::atomic<int> asked = 0;
  SessionOptions options;
  // Declining bodies of this size also skips the duplicate-header check.
  options.interceptor = makeDeflateCompressor(Behavior::error, [&](const Bytes& body) {
    ++asked;
    return body.size() != kBody.size();
  });
  const auto session = makeSession(options);
  const auto reply = post(*session, url("/post"), HTTPHeaders{{"Content-Encoding", "identity"}});
  ASSERT_FALSE(reply.error()) << reply.error()->description();
  EXPECT_EQ(receivedHeader(reply, "Content-Encoding"), "identity");
  EXPECT_EQ(textOf(receivedBody(reply.data)), kBody);
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(CompressionTest, TheCompressorWorksAsOneAdapterOfAChainWithTheSessions) {
  // The request's chain compresses, then the session's adapter sees the
  // compressed request and tags it.
  std::atomic<bool> sawCompressed = false;
  SessionOptions options;
  options.interceptor = makeAdapter(
      [&](platform::URLRequest request, const std::shared_ptr<Session>&, AdaptCompletion done) {
        sawCompressed = request.value("Content-Encoding") == std::optional<std::string>("deflate");
        request.setValue("after", "X-Session-Adapter");
        done(platform::success(std::move(request)));
      });
  const auto session = makeSession(options);
  const auto chain =
      makeInterceptor(std::vector<std::shared_ptr<RequestAdapter>>{makeDeflateCompressor()});
  const auto reply = post(*session, url("/post"), std::nullopt, chain);
  ASSERT_FALSE(reply.error()) << reply.error()->description();
  EXPECT_TRUE(sawCompressed.load());
  EXPECT_EQ(receivedHeader(reply, "X-Session-Adapter"), "after");
  EXPECT_EQ(inflated(receivedBody(reply.data)), kBody);
}

}  // namespace
}  // namespace pneumatic::test
