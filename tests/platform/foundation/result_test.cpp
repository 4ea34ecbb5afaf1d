/*
 * Checks a result type that holds either a success value or a failure, mostly through a small
 * digit parser that fails with its own error type. The tests take results through construction,
 * access, mapping and comparison. They show that a failure keeps its concrete type while held as
 * the general Error, so it can be cast back or thrown as itself. The static_asserts pin the types
 * that the mapping calls produce.
 */
#include "platform/foundation/result.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::Error;
using platform::Result;

// The class passes itself as the template argument, which tells the base the concrete type. The
// tests count on getting that type back through as<ParseError>() and on catching it as ParseError.
class ParseError final : public platform::TypedError<ParseError> {
 public:
  explicit ParseError(std::string input) : input_(std::move(input)) {}
  std::string description() const override { return "cannot parse " + input_; }
  const std::string& input() const { return input_; }

 private:
  std::string input_;
};

// Takes nothing but decimal digits, so "", "-1" and "4x" fail and carry the text as given. The
// check has to come before std::stoi, which would read "4x" as 4.
Result<int> parse(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return ParseError(text);
  }
  return std::stoi(text);
}

TEST(ResultTest, SuccessAndFailureAccessors) {
  const Result<int> ok = parse("42");
  ASSERT_TRUE(ok.isSuccess());
  EXPECT_FALSE(ok.isFailure());
  EXPECT_EQ(*ok.success(), 42);
  // Asking for the case that isn't held gives nullptr, so either accessor also works as a test.
  EXPECT_EQ(ok.failure(), nullptr);
  EXPECT_EQ(ok.value(), 42);

  const Result<int> bad = parse("4x");
  ASSERT_TRUE(bad.isFailure());
  EXPECT_EQ(bad.success(), nullptr);
  EXPECT_EQ(bad.failure()->as<ParseError>()->input(), "4x");
  EXPECT_EQ(bad.valueOr(-1), -1);
}

TEST(ResultTest, ValueThrowsTheFailureAsItsOwnType) {
  const Result<int> errorResult = parse("nope");
  // The failure type here is the general Error, yet the exception arrives as the ParseError that
  // was stored.
  EXPECT_THROW((void)errorResult.value(), ParseError);

  const Result<int, ParseError> typed = platform::failure(ParseError("t"));
  try {
    (void)typed.value();
    // Reached only when value() doesn't throw; without it the test would pass in silence.
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_EQ(e.input(), "t");
  }

  const Result<int, std::string> plain = platform::failure(std::string("x"));
  // A plain string is no error object to throw, so a general exception is thrown in its place.
  EXPECT_THROW((void)plain.value(), platform::BadResultAccess);

  const Result<void> voidFailure = platform::failure(Error::make("D", 1));
  EXPECT_THROW(voidFailure.value(), platform::GenericError);
}

TEST(ResultTest, MapFlatMapAndMapErrorFollowTheCase) {
  const auto doubled = parse("21").map([](int v) { return v * 2; });
  EXPECT_EQ(doubled.value(), 42);
  const auto asText = parse("7").map([](int v) { return std::to_string(v) + "!"; });
  static_assert(std::is_same_v<decltype(asText), const Result<std::string>>);
  EXPECT_EQ(asText.value(), "7!");

  bool called = false;
  // The flag shows that the function isn't run on a failure, which the result alone couldn't
  // prove.
  const auto skipped = parse("x").map([&](int v) {
    called = true;
    return v;
  });
  EXPECT_FALSE(called);
  EXPECT_TRUE(skipped.failure()->is<ParseError>());

  // The first parse succeeds with 10 and the inner one fails on "10a". That inner failure becomes
  // the result itself, not a Result within a Result.
  const auto chained = parse("10").flatMap([](int v) { return parse(std::to_string(v) + "a"); });
  EXPECT_EQ(chained.failure()->as<ParseError>()->input(), "10a");

  const auto renamed = parse("q").mapError([](const Error& e) { return e.description(); });
  static_assert(std::is_same_v<decltype(renamed), const Result<int, std::string>>);
  EXPECT_EQ(*renamed.failure(), "cannot parse q");

  // The function may return a success, which is how a chain recovers from a failure.
  const auto recovered = parse("q").flatMapError([](const Error&) -> Result<int> { return 0; });
  EXPECT_EQ(recovered.value(), 0);
}

TEST(ResultTest, TryMapTurnsThrowsIntoFailures) {
  // The lambda needs its explicit int: a body that only throws would be deduced to return void,
  // and the result would be a Result<void>.
  const auto thrownTyped = parse("5").tryMap([](int) -> int { throw ParseError("inner"); });
  EXPECT_EQ(thrownTyped.failure()->as<ParseError>()->input(), "inner");

  const auto thrownStd = parse("5").tryMap([](int v) -> int {
    if (v > 0) throw std::runtime_error("boom");
    return v;
  });
  EXPECT_EQ(thrownStd.failure()->description(), "boom");
  // The exception itself is kept, not just its text, so value() throws the same standard type
  // again.
  EXPECT_THROW((void)thrownStd.value(), std::runtime_error);

  const auto fine = parse("5").tryMap([](int v) { return v + 1; });
  EXPECT_EQ(fine.value(), 6);

  // A typed failure type converts to Error on the way through.
  const Result<int, ParseError> typed = platform::failure(ParseError("t"));
  const Result<int> converted = typed.tryMap([](int v) { return v; });
  EXPECT_TRUE(converted.failure()->is<ParseError>());

  const auto caught = Result<int>::catching([]() -> int { throw std::logic_error("c"); });
  EXPECT_EQ(caught.failure()->description(), "c");
}

TEST(ResultTest, VoidResults) {
  Result<void> ok;
  EXPECT_TRUE(ok.isSuccess());
  EXPECT_NO_THROW(ok.value());
  const auto mapped = ok.map([] { return 3; });
  EXPECT_EQ(mapped.value(), 3);

  const Result<void> bad = Error::make("D", 9);
  EXPECT_EQ(bad.failure()->code(), 9);
  const auto stillBad = bad.map([] { return 3; });
  EXPECT_EQ(stillBad.failure()->code(), 9);

  // This lambda is deduced to return void, so the mapped result carries no value, just success or
  // failure.
  const auto thrown = ok.tryMap([] { throw std::runtime_error("v"); });
  static_assert(std::is_same_v<decltype(thrown), const Result<void>>);
  EXPECT_EQ(thrown.failure()->description(), "v");

  const Result<void> fromSuccess = platform::success();
  EXPECT_TRUE(fromSuccess.isSuccess());
}

TEST(ResultTest, Equality) {
  using R = Result<int, std::string>;
  EXPECT_EQ(R(1), R(1));
  EXPECT_NE(R(1), R(2));
  EXPECT_EQ(R(platform::failure(std::string("a"))), R(platform::failure(std::string("a"))));
  EXPECT_NE(R(1), R(platform::failure(std::string("1"))));
  // With Error, failures compare as errors do (domain and code).
  EXPECT_EQ(Result<int>(Error::make("D", 1)), Result<int>(Error::make("D", 1, "other text")));
  EXPECT_EQ(Result<void>(), Result<void>(platform::success()));
  EXPECT_NE(Result<void>(), Result<void>(Error::make("D", 1)));
}

TEST(ResultTest, AmbiguousConversionsNeedTheTags) {
  // A Value can hold an Error, so an Error is neither implicitly.
  const Result<platform::Value> holdsError =
      platform::success(platform::Value(Error::make("D", 1)));
  EXPECT_TRUE(holdsError.success()->isError());
  const Result<platform::Value> failed = platform::failure(Error::make("D", 2));
  EXPECT_EQ(failed.failure()->code(), 2);
  static_assert(!std::is_convertible_v<Error, Result<platform::Value>>);
}

}  // namespace
