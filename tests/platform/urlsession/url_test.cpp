#include "platform/urlsession/url.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(URLTest, ParsesComponentsOfAnAbsoluteURL) {
  const auto url =
      URL::parse("HTTPS://user:p%40ss@Example.COM:8443/a/b%20c/file.txt?q=1&r=%20#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "Example.COM");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->user(), "user");
  EXPECT_EQ(url->password(), "p@ss");
  EXPECT_EQ(url->path(), "/a/b c/file.txt");
  EXPECT_EQ(url->percentEncodedPath(), "/a/b%20c/file.txt");
  EXPECT_EQ(url->query(), "q=1&r=%20");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->lastPathComponent(), "file.txt");
  EXPECT_EQ(url->origin(), "https://example.com:8443");
  EXPECT_EQ(url->absoluteString(),
            "HTTPS://user:p%40ss@Example.COM:8443/a/b%20c/file.txt?q=1&r=%20#frag");
}

TEST(URLTest, RejectsTextThatIsNoURIReference) {
  for (const char* text :
       {"", "http://exa mple.com/", "http://example.com/%zz", "ht tp://x", "\x01"}) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
}

TEST(URLTest, EffectivePortsAndOrigins) {
  EXPECT_EQ(URL::parse("http://a/")->effectivePort(), 80);
  EXPECT_EQ(URL::parse("wss://a/")->effectivePort(), 443);
  EXPECT_EQ(URL::parse("ftp://a/")->effectivePort(), -1);
  EXPECT_TRUE(URL::parse("http://A.example/x")->isSameOrigin(*URL::parse("http://a.example:80/y")));
  EXPECT_FALSE(URL::parse("http://a.example/")->isSameOrigin(*URL::parse("https://a.example/")));
  EXPECT_FALSE(URL::parse("http://a.example/")->isSameOrigin(*URL::parse("http://a.example:81/")));
}

TEST(URLTest, ResolvesReferencesAsRedirectsNeedThem) {
  const auto base = *URL::parse("http://h.example/a/b?x=1");
  EXPECT_EQ(base.resolving("c")->absoluteString(), "http://h.example/a/c");
  EXPECT_EQ(base.resolving("/d")->absoluteString(), "http://h.example/d");
  EXPECT_EQ(base.resolving("//other.example/e")->absoluteString(), "http://other.example/e");
  EXPECT_EQ(base.resolving("?y=2")->absoluteString(), "http://h.example/a/b?y=2");
  EXPECT_FALSE(base.resolving("http://bad host/"));
  EXPECT_FALSE(URL::parse("relative/path")->resolving("x"));
}

TEST(URLTest, PathComponentsAndFileURLs) {
  const auto url = URL::fileURL("/tmp/dir with space/f.bin");
  EXPECT_TRUE(url.isFileURL());
  EXPECT_EQ(url.filePath(), "/tmp/dir with space/f.bin");
  EXPECT_EQ(url.lastPathComponent(), "f.bin");
  EXPECT_EQ(url.deletingLastPathComponent().path(), "/tmp/dir with space/");
  EXPECT_EQ(url.deletingLastPathComponent().appendingPathComponent("g").path(),
            "/tmp/dir with space/g");
  EXPECT_EQ(URL::parse("http://h/")->lastPathComponent(), "/");
  EXPECT_EQ(URL::parse("http://h")->lastPathComponent(), "");
  EXPECT_EQ(URL::parse("http://h/a/b/")->lastPathComponent(), "b");
  EXPECT_TRUE(URL::parse("http://h/a/b/")->hasDirectoryPath());
  EXPECT_EQ(URL::parse("http://h/x#f")->withoutFragment().absoluteString(), "http://h/x");
}

}  // namespace
}  // namespace platform
