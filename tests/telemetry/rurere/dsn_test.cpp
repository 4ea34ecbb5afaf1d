// DSN validation with its messages, the two endpoints and the store hash.
#include "telemetry/rurere/core/dsn.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>
#include <vector>

namespace rurere {
namespace {

TEST(DsnTest, InvalidTextsGiveTheirMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "URL scheme of DSN is missing"},
      {"   \n", "URL scheme of DSN is missing"},
      {"key@example.com/42", "URL scheme of DSN is missing"},
      {"not a url at all", "URL scheme of DSN is missing"},
      {"/42", "URL scheme of DSN is missing"},
      {"ftp://key@example.com/42", "Unrecognized URL scheme in DSN"},
      {"HTTPS://key@example.com/42", "Unrecognized URL scheme in DSN"},
      {"file:///42", "Unrecognized URL scheme in DSN"},
      {"https:///42", "Host component of DSN is missing"},
      {"https://key@/42", "Host component of DSN is missing"},
      {"https:key@example.com/42", "Host component of DSN is missing"},
      {"https://example.com/42", "User component of DSN is missing"},
      {"https://:secret@example.com/42", "User component of DSN is missing"},
      {"https://key@example.com", "Project ID path component of DSN is missing"},
      {"https://key@example.com/", "Project ID path component of DSN is missing"},
      {"https://key@example.com//", "Project ID path component of DSN is missing"},
      {"https://key@example.com?x=42", "Project ID path component of DSN is missing"},
  };
  for (const auto& c : cases) {
    std::optional<platform::Error> error;
    EXPECT_EQ(RurereDsn::initWithString(c.text, &error), nullptr) << c.text;
    ASSERT_TRUE(error.has_value()) << c.text;
    EXPECT_EQ(error->domain(), "RurereErrorDomain") << c.text;
    EXPECT_EQ(error->code(), 100) << c.text;
    EXPECT_EQ(error->localizedDescription(), c.message) << c.text;
    EXPECT_FALSE(RurereDsn::convertDsnString(c.text).has_value()) << c.text;
  }
  // No error out-parameter: still just none.
  EXPECT_EQ(RurereDsn::initWithString("ftp://key@example.com/42"), nullptr);
}

TEST(DsnTest, EndpointsKeepSchemeHostAndPortOnly) {
  struct Case {
    const char* dsn;
    const char* envelope;
    const char* store;
  };
  const Case cases[] = {
      {"https://key@example.com/42", "https://example.com/api/42/envelope/",
       "https://example.com/api/42/store/"},
      {"https://key:secret@example.com:8443/42", "https://example.com:8443/api/42/envelope/",
       "https://example.com:8443/api/42/store/"},
      {"http://key@127.0.0.1:9000/sub/path/42", "http://127.0.0.1:9000/sub/path/api/42/envelope/",
       "http://127.0.0.1:9000/sub/path/api/42/store/"},
      {"https://key@example.com/42/", "https://example.com/api/42/envelope/",
       "https://example.com/api/42/store/"},
      {"https://key@example.com/42?query=1#fragment", "https://example.com/api/42/envelope/",
       "https://example.com/api/42/store/"},
      {"http://key@[::1]:8080/7", "http://[::1]:8080/api/7/envelope/",
       "http://[::1]:8080/api/7/store/"},
      {"  https://key@example.com/42\n", "https://example.com/api/42/envelope/",
       "https://example.com/api/42/store/"},
  };
  for (const auto& c : cases) {
    std::optional<platform::Error> error;
    const auto dsn = RurereDsn::initWithString(c.dsn, &error);
    ASSERT_NE(dsn, nullptr) << c.dsn << ": " << (error ? error->description() : "");
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(dsn->getEnvelopeEndpoint().absoluteString(), c.envelope) << c.dsn;
    EXPECT_EQ(dsn->getStoreEndpoint().absoluteString(), c.store) << c.dsn;
    EXPECT_EQ(dsn->getEnvelopeEndpoint().user(), std::nullopt) << c.dsn;
  }
}

TEST(DsnTest, UrlKeepsTheKeyAndTheTrimmedText) {
  const auto dsn = RurereDsn::initWithString(" \t https://public:secret@example.com/42 \r\n");
  ASSERT_NE(dsn, nullptr);
  EXPECT_EQ(dsn->url().absoluteString(), "https://public:secret@example.com/42");
  EXPECT_EQ(dsn->url().user(), "public");
  EXPECT_EQ(dsn->getBaseEndpoint().absoluteString(), "https://example.com/api/42/");
}

TEST(DsnTest, UnicodeSpacesAroundTheTextAreTrimmed) {
  // U+00A0 and U+3000 before, U+2028 after.
  const auto dsn =
      RurereDsn::initWithString("\xC2\xA0\xE3\x80\x80https://key@example.com/42\xE2\x80\xA8");
  ASSERT_NE(dsn, nullptr);
  EXPECT_EQ(dsn->url().absoluteString(), "https://key@example.com/42");
}

std::string sha1Hex(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  char buffer[3];
  for (const unsigned char byte : digest) {
    std::snprintf(buffer, sizeof buffer, "%02x", byte);
    hex += buffer;
  }
  return hex;
}

TEST(DsnTest, HashIsTheSha1OfTheTrimmedUrl) {
  const auto a = RurereDsn::initWithString("https://key@example.com/42");
  const auto b = RurereDsn::initWithString("\n  https://key@example.com/42  ");
  const auto c = RurereDsn::initWithString("https://key@example.com/43");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->getHash(), sha1Hex("https://key@example.com/42"));
  EXPECT_EQ(a->getHash(), "82794c77565e3ac54d6b25ef926693b511c44654");
  EXPECT_EQ(a->getHash().size(), 40u);
  EXPECT_EQ(a->getHash(), b->getHash());
  EXPECT_NE(a->getHash(), c->getHash());
}

TEST(DsnTest, EndpointsAreMadeOnceAndSharedAcrossThreads) {
  const auto dsn = RurereDsn::initWithString("https://key@example.com/42");
  ASSERT_NE(dsn, nullptr);
  std::vector<const platform::URL*> envelopes(8);
  std::vector<const platform::URL*> stores(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      envelopes[i] = &dsn->getEnvelopeEndpoint();
      stores[i] = &dsn->getStoreEndpoint();
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(envelopes[i], &dsn->getEnvelopeEndpoint());
    EXPECT_EQ(stores[i], &dsn->getStoreEndpoint());
  }
  // The base endpoint is made anew on every call.
  EXPECT_EQ(dsn->getBaseEndpoint(), dsn->getBaseEndpoint());
}

}  // namespace
}  // namespace rurere
