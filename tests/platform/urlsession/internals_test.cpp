// The session's pure decisions: redirect proposals, authentication offers,
// proxy routes and resume data; the header lines handed to libcurl; and how
// body chunks are handed from the transfer to the delegate.
#include <gtest/gtest.h>

#include <set>

#include "platform/urlsession/auth_challenge.h"
#include "platform/urlsession/delivery.h"
#include "platform/urlsession/header_lines.h"
#include "platform/urlsession/proxy.h"
#include "platform/urlsession/redirects.h"
#include "platform/urlsession/resume_data.h"

namespace platform::detail {
namespace {

// The starting URL must parse, as it is dereferenced unchecked. The location goes in as raw text,
// so a test can pass a relative or malformed one.
HTTPURLResponse redirect(const std::string& from, int status, const std::string& location) {
  return HTTPURLResponse(*URL::parse(from), status, "HTTP/1.1",
                         HTTPHeaderFields{{"Location", location}});
}

// A POST becomes a GET on 301 and 302, while a PUT is kept there. 303 turns all but HEAD into GET
// in these rows, and 307 and 308 leave method and body alone.
TEST(RedirectProposalTest, MethodsBodiesAndStatuses) {
  struct Case {
    int status;
    std::string method;
    std::string expectedMethod;
    bool keepsBody;
  };
  for (const Case& c : {Case{301, "POST", "GET", false}, Case{302, "POST", "GET", false},
                        Case{303, "POST", "GET", false}, Case{303, "PUT", "GET", false},
                        Case{303, "HEAD", "HEAD", false}, Case{307, "POST", "POST", true},
                        Case{308, "PUT", "PUT", true}, Case{301, "PUT", "PUT", true},
                        Case{302, "GET", "GET", false}}) {
    URLRequest r(*URL::parse("http://a.example/x"));
    r.httpMethod = c.method;
    // GET and HEAD get no body, so the checks on what is kept are skipped for them further down
    // and their keepsBody value is not read.
    if (c.method != "GET" && c.method != "HEAD") r.httpBody = Bytes{'b'};
    r.setValue("text/plain", "Content-Type");
    const auto p = proposeRedirect(r, redirect("http://a.example/x", c.status, "/y"));
    ASSERT_TRUE(p.request) << c.status << c.method;
    EXPECT_EQ(p.request->httpMethod, c.expectedMethod) << c.status << c.method;
    EXPECT_EQ(p.request->url->absoluteString(), "http://a.example/y");
    if (c.method != "GET" && c.method != "HEAD") {
      EXPECT_EQ(p.request->httpBody.has_value(), c.keepsBody) << c.status << c.method;
      // Content-Type describes the body and has to go with it. A GET that had lost its body would
      // otherwise still announce text/plain.
      EXPECT_EQ(p.request->value("Content-Type").has_value(), c.keepsBody) << c.status << c.method;
    }
  }
  URLRequest get(*URL::parse("http://a.example/x"));
  // A Location header alone is not enough: 300 and 304 lead to no request, nor does a 302 to
  // another scheme such as ftp or to an address that does not parse.
  EXPECT_FALSE(proposeRedirect(get, redirect("http://a.example/x", 300, "/y")).request);
  EXPECT_FALSE(proposeRedirect(get, redirect("http://a.example/x", 304, "/y")).request);
  EXPECT_FALSE(
      proposeRedirect(get, redirect("http://a.example/x", 302, "ftp://a.example/y")).request);
  EXPECT_FALSE(
      proposeRedirect(get, redirect("http://a.example/x", 302, "http://bad host/")).request);
}

TEST(RedirectProposalTest, CredentialsStayWithTheirOriginAndHTTPSStaysSecure) {
  URLRequest r(*URL::parse("https://a.example/x#part"));
  r.setValue("Bearer secret", "Authorization");
  r.setValue("Basic p", "Proxy-Authorization");
  r.setValue("sid=1", "Cookie");
  r.setValue("kept", "X-Other");
  const auto same = proposeRedirect(r, redirect("https://a.example/x", 302, "/y"));
  EXPECT_EQ(same.request->value("Authorization"), "Bearer secret");
  // The new location /y has no fragment, so the one from the original URL carries over.
  EXPECT_EQ(same.request->url->fragment(), "part");
  // Another host loses all three credential headers, even with a 307, which otherwise repeats the
  // request as it was. Unrelated headers such as X-Other go along.
  const auto other =
      proposeRedirect(r, redirect("https://a.example/x", 307, "https://b.example/y"));
  ASSERT_TRUE(other.request);
  EXPECT_FALSE(other.request->value("Authorization"));
  EXPECT_FALSE(other.request->value("Proxy-Authorization"));
  EXPECT_FALSE(other.request->value("Cookie"));
  EXPECT_EQ(other.request->value("X-Other"), "kept");
  // The port is part of the origin: 8443 differs from the default 443 for https, so the same host
  // name does not keep the header.
  const auto otherPort =
      proposeRedirect(r, redirect("https://a.example/x", 302, "https://a.example:8443/"));
  EXPECT_FALSE(otherPort.request->value("Authorization"));
  // Going from https to http yields no request but an error code, so the caller can tell this
  // refusal apart and report it.
  const auto insecure =
      proposeRedirect(r, redirect("https://a.example/x", 302, "http://a.example/y"));
  EXPECT_FALSE(insecure.request);
  EXPECT_EQ(insecure.error, URLErrorCode::appTransportSecurityRequiresSecureConnection);
}

TEST(AuthChallengeParseTest, FindsSchemesAndParameters) {
  // Three field values give four offers, as the last one names two schemes. A comma may separate
  // offers, separate parameters or belong to a quoted value, as in the nonce, so splitting at each
  // comma would break the Digest offer.
  const auto offers = parseAuthenticateFields({"Basic realm=\"Fake Realm\"",
                                               "Digest realm=\"me@example.com\", nonce=\"abc, "
                                               "def\", qop=\"auth\", algorithm=MD5, stale=FALSE",
                                               "Negotiate, Bearer realm=x"});
  ASSERT_EQ(offers.size(), 4u);
  EXPECT_EQ(offers[0].scheme, "basic");
  EXPECT_EQ(offers[0].parameters.at("realm"), "Fake Realm");
  EXPECT_EQ(offers[1].scheme, "digest");
  EXPECT_EQ(offers[1].parameters.at("nonce"), "abc, def");
  EXPECT_EQ(offers[1].parameters.at("algorithm"), "MD5");
  EXPECT_EQ(offers[2].scheme, "negotiate");
  EXPECT_EQ(offers[3].parameters.at("realm"), "x");
  // Digest is chosen although Basic was listed first, so strength counts and not order. A lone
  // Negotiate is not chosen, and malformed or empty fields add nothing that could be.
  EXPECT_EQ(chooseAuthOffer(offers)->scheme, "digest");
  EXPECT_FALSE(chooseAuthOffer(parseAuthenticateFields({"Negotiate", "=x", ""})));
}

TEST(ProxyRouteTest, EachSchemeGoesThroughItsOwnProxyOrDirect) {
  using Kind = ProxyDecision::Kind;
  // The variants below are copies of this one with a single setting changed, so a different
  // decision can be traced to that setting.
  URLSessionProxyConfiguration both;
  both.httpEnable = both.httpsEnable = true;
  both.httpProxy = "proxy.example";
  both.httpPort = 3128;
  both.httpsProxy = "::1";
  both.httpsPort = 8443;
  URLSessionProxyConfiguration httpsOff = both;
  httpsOff.httpsEnable = false;
  // Inside a proxy URL the colon and the at sign would change which host is meant, so a host name
  // that contains them makes the route unusable.
  URLSessionProxyConfiguration injected = both;
  injected.httpProxy = "evil.example:1@proxy.example";
  URLSessionProxyConfiguration badPort = both;
  // One above 65535, the highest port TCP has.
  badPort.httpsPort = 65536;
  struct Case {
    std::optional<URLSessionProxyConfiguration> proxies;
    std::string url;
    Kind kind;
    std::string curlProxy;  // for Kind::proxy
    bool tunnel;
  };
  // No configuration leaves the choice to the environment, while an empty one means a direct
  // connection. A bad setting counts just for its own scheme: with the malformed http proxy, https
  // URLs still use theirs. An IPv6 host gains brackets, without which its colons would run into
  // the port.
  const std::vector<Case> cases = {
      {std::nullopt, "http://a.example/", Kind::environment, "", false},
      {URLSessionProxyConfiguration{}, "https://a.example/", Kind::direct, "", false},
      {both, "http://a.example/", Kind::proxy, "http://proxy.example:3128", false},
      {both, "https://a.example/", Kind::proxy, "http://[::1]:8443", true},
      {httpsOff, "https://a.example/", Kind::direct, "", false},
      {httpsOff, "http://a.example/", Kind::proxy, "http://proxy.example:3128", false},
      {injected, "http://a.example/", Kind::unusable, "", false},
      {injected, "https://a.example/", Kind::proxy, "http://[::1]:8443", true},
      {badPort, "https://a.example/", Kind::unusable, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    URLSessionConfiguration configuration;
    configuration.connectionProxyDictionary = c.proxies;
    const auto decision = proxyDecisionFor(configuration, *URL::parse(c.url));
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.route.has_value(), c.kind == Kind::proxy);
    // Direct, environment and unusable decisions have no route, so the checks below are for
    // proxies alone.
    if (!decision.route) continue;
    EXPECT_EQ(decision.route->curlProxyString(), c.curlProxy);
    EXPECT_EQ(decision.route->tunnel, c.tunnel);
    const auto space = decision.route->protectionSpace("r", AuthenticationMethod::httpBasic);
    EXPECT_TRUE(space.isProxy());
    EXPECT_EQ(space.protocol(), c.tunnel ? "https" : "http");
    EXPECT_TRUE(decision.route->answers(space));
    // Same host, port, protocol and realm, but not marked as a proxy. The route must not answer
    // it, or the proxy's credentials could go to a server at that address.
    EXPECT_FALSE(decision.route->answers(URLProtectionSpace(
        space.host(), space.port(), space.protocol(), "r",
        std::string(AuthenticationMethod::httpBasic))));  // the server at that address
  }
}

// Copies the text and frees nothing, since the fixed lists are shared between callers. A null list
// gives no lines.
std::vector<std::string> linesOf(const curl_slist* list) {
  std::vector<std::string> lines;
  for (; list != nullptr; list = list->next) lines.emplace_back(list->data);
  return lines;
}

TEST(HeaderLinesTest, FixedLinesComeInOneOrderForEverySet) {
  using Lines = std::vector<std::string>;
  // A name with a colon and nothing after it tells libcurl to leave out the header it would
  // otherwise add itself.
  const std::string expect = "Expect:";
  const std::string encoding = "Accept-Encoding: deflate, gzip, br";
  const std::string type = "Content-Type:";
  // With no flags set there is nothing to list, and null is how libcurl writes an empty list.
  EXPECT_EQ(fixedHeaderLines(0), nullptr);
  EXPECT_EQ(linesOf(fixedHeaderLines(kNoExpect)), Lines{expect});
  // The flags are bits and may be combined freely. The order of the lines is fixed, so leaving one
  // out just closes the gap.
  EXPECT_EQ(linesOf(fixedHeaderLines(kAcceptEncoding | kNoContentType)), (Lines{encoding, type}));
  EXPECT_EQ(linesOf(fixedHeaderLines(kNoExpect | kNoContentType)), (Lines{expect, type}));
  EXPECT_EQ(linesOf(fixedHeaderLines(kNoExpect | kAcceptEncoding | kNoContentType)),
            (Lines{expect, encoding, type}));
  // Shared, not rebuilt.
  EXPECT_EQ(fixedHeaderLines(kNoExpect), fixedHeaderLines(kNoExpect));
}

// Reused buffers: each use lists exactly its own lines, in order, then the tail.
TEST(HeaderLinesTest, OwnLinesGoFirstAndNothingOfAnEarlierUseRemains) {
  using Lines = std::vector<std::string>;
  HeaderLines lines;
  curl_slist* tail = fixedHeaderLines(kNoExpect);
  // With no lines of its own it hands back the tail itself, without a node in front.
  EXPECT_EQ(lines.link(tail), tail);
  lines.add("X-Long-Name", std::string(300, 'v'));
  // An empty value is written with a semicolon, libcurl's form for sending a header without
  // content. With a colon the header would be dropped.
  lines.add("X-Empty", "");
  lines.add("Accept", "*/*");
  EXPECT_EQ(linesOf(lines.link(tail)),
            (Lines{"X-Long-Name: " + std::string(300, 'v'), "X-Empty;", "Accept: */*", "Expect:"}));
  lines.clear();
  EXPECT_TRUE(lines.empty());
  // Shorter and fewer than the lines before, so leftover text or nodes from the first use would
  // show up in the list.
  lines.add("A", "1");
  EXPECT_EQ(linesOf(lines.link(nullptr)), Lines{"A: 1"});
  // Linking again sets a new end for the same lines. After the null tail the shared one follows,
  // and A appears once.
  EXPECT_EQ(linesOf(lines.link(tail)), (Lines{"A: 1", "Expect:"}));
}

TEST(ResumeDataTest, RoundTripsAndRefusesAnythingElse) {
  ResumeData data;
  data.request = URLRequest(*URL::parse("https://files.example/big.bin"));
  data.request.setValue("v", "X-Keep");
  data.entityTag = "\"abc\"";
  data.bytesReceived = 1234;
  data.expectedLength = 5000;
  // The name is a bare file name in the form that the decoder accepts. The variants below swap it
  // for paths and a hidden file.
  data.partialFileName = "download-0123456789abcdef.partial";
  const Bytes encoded = encodeResumeData(data);
  std::string reason;
  const auto decoded = decodeResumeData(encoded, &reason);
  ASSERT_TRUE(decoded) << reason;
  EXPECT_EQ(decoded->request.url, data.request.url);
  EXPECT_EQ(decoded->request.value("X-Keep"), "v");
  EXPECT_EQ(decoded->entityTag, data.entityTag);
  EXPECT_EQ(decoded->bytesReceived, 1234);
  EXPECT_EQ(decoded->partialFileName, data.partialFileName);

  // Makes a damaged copy by replacing the first occurrence of a text in the valid encoding, so
  // that each case differs from good data in one place. The check names the text if the encoding
  // no longer contains it.
  auto variant = [&](const std::string& from, const std::string& to) {
    std::string text(encoded.begin(), encoded.end());
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return Bytes(text.begin(), text.end());
  };
  // The first three are not resume data at all, the others have one field changed. Renaming the
  // etag key leaves nothing to tell whether the remote file is still the same. In the last one the
  // line break is a JSON escape, so it turns into a real CR LF only once the text is decoded.
  const std::vector<std::pair<std::string, Bytes>> bad = {
      {"garbage", Bytes{0xde, 0xad, 0xbe, 0xef}},
      {"empty", Bytes{}},
      {"foreign JSON", Bytes{'{', '}'}},
      {"other format", variant("pexamo.download-resume", "other")},
      {"other version", variant("\"version\":1", "\"version\":9")},
      {"path traversal", variant("download-0123456789abcdef.partial", "../../etc/passwd")},
      {"absolute path", variant("download-0123456789abcdef.partial", "/etc/passwd")},
      {"hidden file", variant("download-0123456789abcdef.partial", ".bashrc")},
      {"not http", variant("https://files.example", "file:///etc")},
      {"no bytes", variant("\"bytesReceived\":1234", "\"bytesReceived\":0")},
      {"no validator", variant("\"etag\":\"\\\"abc\\\"\"", "\"x\":1")},
      {"header injection", variant("\"v\"", "\"v\\r\\nX: 1\"")},
  };
  for (const auto& [name, bytes] : bad) {
    std::string why;
    EXPECT_FALSE(decodeResumeData(bytes, &why)) << name;
    // A refusal must also give its reason, through the second argument.
    EXPECT_FALSE(why.empty()) << name;
  }
}

// While one delivery runs, the transfer reads on: each chunk delivered lends
// its storage to the next read at once, so a long body goes through no more
// chunk storage than the receive window lets be in flight, whatever the
// deliveries' sizes; and what is kept spare stays within its bound.
TEST(DataOutboxTest, ADeliveredChunkLendsItsStorageToTheNextReadAtOnce) {
  constexpr std::size_t kRead = DataOutbox::kChunkTarget;
  // As many full reads as fit into the spare bound, so every chunk of a batch can be kept for
  // reuse.
  constexpr std::size_t kInFlight = DataOutbox::kSpareBytes / kRead;
  const std::string read(kRead, 'r');
  DataOutbox outbox;
  std::set<const std::uint8_t*> storage;
  auto addRead = [&] {
    outbox.add(read.data(), read.size());
    // Notes where the latest read was stored. As a set keeps each address once, its size counts
    // the distinct buffers used.
    storage.insert(outbox.pending.back().data());
  };
  for (std::size_t i = 0; i < kInFlight; ++i) addRead();
  for (int round = 0; round < 4; ++round) {
    // The batch stays alive while new reads go into the outbox, as when the transfer reads on
    // during a delivery.
    auto batch = outbox.take();
    ASSERT_EQ(batch.size(), kInFlight);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(batch[i].size(), kRead);
      // Hands back this one chunk before the next read is added, so that read can take over its
      // storage. Returning chunks at the end of the batch would need a second set of buffers.
      batch.done(i);
      addRead();
    }
  }
  // The first fill and four rounds make five times kInFlight reads, yet they may touch no more
  // than one buffer beyond kInFlight.
  EXPECT_LE(storage.size(), kInFlight + 1);

  // More comes back than is kept: the spares stay within their bound.
  std::vector<Bytes> delivered(2 * kInFlight, Bytes(kRead, 'd'));
  // Twice as many full chunks as the bound was divided into, so some of them have to be let go.
  outbox.recycle(delivered);
  EXPECT_LE(outbox.spareBytes, DataOutbox::kSpareBytes);
  std::size_t spare = 0;
  // The count goes by capacity, the memory really held, and not by size. Adding it up afresh shows
  // that the running total has not drifted.
  for (const auto& chunk : outbox.spare) spare += chunk.capacity();
  EXPECT_EQ(spare, outbox.spareBytes);
}

}  // namespace
}  // namespace platform::detail
