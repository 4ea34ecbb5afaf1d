/*
 * Fixes the exact text of the links that open the app: scheme, host, the action as path, then the
 * query with the source last. The tests fill in components and compare the built string. An unlock
 * link needs a code and a diagnostics link ignores one; a missing code or an impossible scheme
 * gives no link at all, not a partial one.
 */
#include "app/deep_link.h"

#include <gtest/gtest.h>

namespace pexamo {
namespace {

// The host is the same throughout. A code of nullopt means that there is none.
DeepLinkComponents components(std::string scheme, URLAction action, std::optional<std::string> code,
                              URLSource source) {
  return DeepLinkComponents{std::move(scheme), "link.example.test", action, std::move(code),
                            source};
}

TEST(DeepLink, UnlockCarriesTheCodeAsABareItemThenTheSource) {
  // The code stands alone, without a name or "=", so the receiver has to find it by position.
  EXPECT_EQ(buildDeepLink(components("com.example.app", URLAction::unlock, "CODE123",
                                     URLSource::varnelDesktop)),
            "com.example.app://link.example.test/unlock?CODE123&activation_type=qr_desktop");
  EXPECT_EQ(
      buildDeepLink(components("com.example.app", URLAction::unlock, "c0de", URLSource::webLink)),
      "com.example.app://link.example.test/unlock?c0de&activation_type=link_web");
}

TEST(DeepLink, DiagsNeedsNoCode) {
  EXPECT_EQ(buildDeepLink(
                components("com.example.app", URLAction::diags, std::nullopt, URLSource::webQR)),
            "com.example.app://link.example.test/diags?activation_type=qr_web");
  // A code present is not used for diagnostics.
  EXPECT_EQ(buildDeepLink(components("a.b", URLAction::diags, "X", URLSource::varnelDesktop)),
            "a.b://link.example.test/diags?activation_type=qr_desktop");
}

TEST(DeepLink, UnlockWithoutCodeGivesNoLink) {
  EXPECT_EQ(buildDeepLink(
                components("com.example.app", URLAction::unlock, std::nullopt, URLSource::webQR)),
            std::nullopt);
}

TEST(DeepLink, CodeCannotAddOrChangeQueryItems) {
  const auto link = buildDeepLink(components("com.example.app", URLAction::unlock,
                                             "a&activation_type=x=y#z %é", URLSource::webLink));
  ASSERT_TRUE(link);
  // Traced: "&" gives %26, "=" %3D, "#" %23, the blank %20 and "%" %25. Left bare, the "&" would
  // put a second activation_type ahead of the real one.
  EXPECT_EQ(*link,
            "com.example.app://link.example.test/unlock?a%26activation_type%3Dx%3Dy%23z%20%25%C3%A9"
            "&activation_type=link_web");
}

TEST(DeepLink, SchemesThatAreNotSchemesGiveNoLink) {
  // Each passes or fails the bundle check, but none can be a URL scheme.
  for (const char* scheme : {"1abc.def", "-x.y", "", "com.my_app", " com.example", "com:x.y",
                             "com/x.y", "exämple.com"}) {
    // A scheme starts with a letter and goes on with letters, digits, "+", "-" or ".". So
    // "1abc.def" fails at its first character and "com.my_app" at the underscore.
    EXPECT_EQ(buildDeepLink(components(scheme, URLAction::diags, std::nullopt, URLSource::webQR)),
              std::nullopt)
        << scheme;
  }
  // A single label is no bundle identifier, but it is a scheme.
  EXPECT_EQ(buildDeepLink(components("com", URLAction::diags, std::nullopt, URLSource::webQR)),
            "com://link.example.test/diags?activation_type=qr_web");
}

}  // namespace
}  // namespace pexamo
