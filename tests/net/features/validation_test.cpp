// Status-code and content-type checks on responses made in the test, and the
// acceptable list taken from a request's Accept header.
#include "net/features/validation.h"

#include <gtest/gtest.h>

namespace pneumatic {
namespace {

using ValidationKind = PNError::ResponseValidationFailureReason::Kind;

// A nullopt content type leaves the header out altogether instead of setting it to an empty text,
// which is what the missing-type checks depend on.
platform::HTTPURLResponse validatedResponseWith(int status,
                                                std::optional<std::string> contentType) {
  platform::HTTPHeaderFields fields;
  if (contentType) fields.set("Content-Type", *contentType);
  return platform::HTTPURLResponse(*platform::URL::parse("https://example.invalid/x"), status,
                                   "HTTP/1.1", fields);
}

TEST(StatusCodeValidation, TheDefaultRangeIsTwoHundredUpToThreeHundred) {
  const auto codes = AcceptableStatusCodes::defaultCodes();
  struct Case {
    int status;
    bool passes;
  };
  // The cases sit on both sides of each bound: 200 and 299 pass, 199 and 300 fail.
  for (const auto& c : {Case{199, false}, Case{200, true}, Case{204, true}, Case{299, true},
                        Case{300, false}, Case{404, false}}) {
    const auto outcome = validateStatusCode(codes, validatedResponseWith(c.status, "text/plain"));
    EXPECT_EQ(outcome.isSuccess(), c.passes) << c.status;
    if (!c.passes) {
      const auto* reason = outcome.failure()->responseValidationReason();
      // Asserted, not merely expected, because the next lines dereference the pointer.
      ASSERT_TRUE(reason);
      EXPECT_EQ(reason->kind, ValidationKind::unacceptableStatusCode);
      EXPECT_EQ(reason->code, c.status);
    }
  }
  EXPECT_EQ(validateStatusCode(codes, validatedResponseWith(404, std::nullopt))
                .failure()
                ->errorDescription(),
            "Response status code was unacceptable: 404.");
  // A braced list accepts exactly the codes it names and does not add to the default range, so 200
  // is refused here.
  const AcceptableStatusCodes set{201, 418};
  EXPECT_TRUE(validateStatusCode(set, validatedResponseWith(418, std::nullopt)).isSuccess());
  EXPECT_FALSE(validateStatusCode(set, validatedResponseWith(200, std::nullopt)).isSuccess());
}

TEST(MIMETypeParsing, KeepsFirstAndLastPiecesAndDropsParameters) {
  struct Case {
    std::string text;
    std::string type;
    std::string subtype;
  };
  // Outer whitespace is trimmed, but a space before the `;` stays in the subtype, hence "plain ".
  // With more than two pieces the middle is lost, so "a/b/c" gives "a" and "c". A text without a
  // slash is both first and last piece.
  for (const auto& c : {Case{"application/json", "application", "json"},
                        Case{"  text/html; charset=utf-8 \n", "text", "html"},
                        Case{"*/*;q=0.8", "*", "*"}, Case{"a/b/c", "a", "c"},
                        Case{"word", "word", "word"}, Case{"text/plain ;q=1", "text", "plain "}}) {
    const auto parsed = MIMEType::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->type, c.type) << c.text;
    EXPECT_EQ(parsed->subtype, c.subtype) << c.text;
  }
  EXPECT_TRUE(MIMEType::parse(" */* ")->isWildcard());
  // A wildcard may stand for either half on its own. The comparison is case-sensitive, so
  // "Text/Plain" does not match "text/plain".
  EXPECT_TRUE(MIMEType::parse("text/*")->matches(*MIMEType::parse("text/plain")));
  EXPECT_TRUE(MIMEType::parse("*/json")->matches(*MIMEType::parse("application/json")));
  EXPECT_FALSE(MIMEType::parse("Text/Plain")->matches(*MIMEType::parse("text/plain")));
}

TEST(ContentTypeValidation, MatchesWildcardsAndReportsSortedLists) {
  // The charset parameter plays no part in the match, as parsing drops it.
  const auto json = validatedResponseWith(200, "application/json; charset=utf-8");
  EXPECT_TRUE(validateContentType({"*/*"}, json).isSuccess());
  // The leading space is deliberate: entries split from an Accept header can carry one, and
  // parsing trims it. One matching entry is enough, even after another that does not match.
  EXPECT_TRUE(validateContentType({"text/*", " application/json"}, json).isSuccess());
  EXPECT_FALSE(validateContentType({"Application/JSON"}, json).isSuccess());

  const auto html = validatedResponseWith(200, "text/html");
  // The list is passed with "text/plain" first, so the sorted order in the reason can't come from
  // the input.
  const auto refused = validateContentType({"text/plain", "application/json"}, html);
  ASSERT_TRUE(refused.isFailure());
  const auto* reason = refused.failure()->responseValidationReason();
  EXPECT_EQ(reason->kind, ValidationKind::unacceptableContentType);
  EXPECT_EQ(reason->acceptableContentTypes,
            (std::vector<std::string>{"application/json", "text/plain"}));
  EXPECT_EQ(reason->responseContentType, "text/html");

  const auto untyped = validatedResponseWith(201, std::nullopt);
  // Without a Content-Type, a full wildcard anywhere in the list still lets the response pass,
  // even with a leading space and a parameter.
  EXPECT_TRUE(validateContentType({"application/json", " */*;q=0.1"}, untyped).isSuccess());
  // The same list fails with a different kind than for the HTML response, so callers can tell an
  // absent type from a wrong one.
  const auto missing = validateContentType({"text/plain", "application/json"}, untyped);
  ASSERT_TRUE(missing.isFailure());
  EXPECT_EQ(missing.failure()->responseValidationReason()->kind,
            ValidationKind::missingContentType);
  EXPECT_EQ(missing.failure()->acceptableContentTypes(),
            (std::vector<std::string>{"application/json", "text/plain"}));
}

TEST(ContentTypeValidation, TheAcceptableListComesFromTheAcceptHeaderOrIsAnything) {
  // No request and a request without an Accept header both accept anything.
  EXPECT_EQ(acceptableContentTypes(std::nullopt), (std::vector<std::string>{"*/*"}));
  platform::URLRequest request(*platform::URL::parse("https://example.invalid/"));
  EXPECT_EQ(acceptableContentTypes(request), (std::vector<std::string>{"*/*"}));
  request.setValue("text/*, application/json", "Accept");
  // The header is split at the commas only and the pieces are not trimmed, so the second keeps its
  // space. `validateContentType` copes with that when it parses the entry.
  EXPECT_EQ(acceptableContentTypes(request),
            (std::vector<std::string>{"text/*", " application/json"}));
}

}  // namespace
}  // namespace pneumatic
