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

// Copies share the parsed form; none of them, nor a URL moved from, changes
// when another is replaced or derived from.
TEST(URLTest, CopiesAndMovedFromURLsStayWhole) {
  const std::string text = "http://Example.com:8080/a/b?q=1#f";
  auto original = *URL::parse(text);
  URL copy = original;
  URL moved = std::move(original);
  // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from URL stays usable.
  for (const URL* url : {&original, &copy, &moved}) {
    EXPECT_EQ(url->absoluteString(), text);
    EXPECT_EQ(url->host(), "Example.com");
    EXPECT_EQ(url->origin(), "http://example.com:8080");
    EXPECT_EQ(*url, *URL::parse(text));
  }
  copy = *URL::parse("http://other.example/");
  EXPECT_EQ(moved.absoluteString(), text);
  EXPECT_EQ(moved.withoutFragment().absoluteString(), "http://Example.com:8080/a/b?q=1");
  EXPECT_EQ(moved.absoluteString(), text);
  EXPECT_TRUE(moved < copy);  // the text's order: "E" before "o"
  EXPECT_FALSE(copy == moved);
}

TEST(URLTest, RejectsTextThatIsNoURIReference) {
  for (const char* text :
       {"", "http://exa mple.com/", "http://example.com/%zz", "ht tp://x", "\x01"}) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
}

// Text whose authority does not end where a path could begin: read loosely,
// each would name another host (or port) than it seems to.
TEST(URLTest, RejectsAnAuthorityFollowedByAnythingButAPath) {
  for (const char* text : {"http://127.0.0.1.example.com/f", "http://127.0.0.1x/f",
                           "http://1.2.3.4.5/", "http://[::1]x/f", "http://[::1].evil/",
                           "http://host:80x/f", "http://127.0.0.1:8080.evil/x", "http://a@b@c/f",
                           "//127.0.0.1.evil/x", "http://127.0.0.1%2e.evil/x",
                           // A name that starts like an IPv4 address cannot be read
                           // apart from the cases above, so it is refused too.
                           "http://1.2.3.4.example/f"}) {
    EXPECT_FALSE(URL::parse(text)) << text;
    EXPECT_FALSE(URL::parse("http://h.example/")->resolving(text)) << text;
  }
  // What an authority may be followed by: nothing, a path, a query or a fragment.
  struct Case {
    const char* text;
    const char* host;
    const char* path;
  };
  for (const auto& c :
       {Case{"http://127.0.0.1/f", "127.0.0.1", "/f"},
        Case{"http://example.com", "example.com", ""},
        Case{"http://example.com?x=1", "example.com", ""},
        Case{"http://example.com#top", "example.com", ""}, Case{"http://[::1]:8080/a", "::1", "/a"},
        Case{"http://1.2.3.example/f", "1.2.3.example", "/f"}, Case{"file:///tmp/x", "", "/tmp/x"},
        Case{"mailto:a@b.example", "", "a@b.example"}}) {
    const auto url = URL::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->host().value_or(""), c.host) << c.text;
    EXPECT_EQ(url->path(), c.path) << c.text;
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
