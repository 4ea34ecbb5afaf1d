/*
 * Pins down the texts tied to the option enumerations and the rules for accepting identifiers. The
 * enumeration tests check case order, raw values, labels and the lookup from raw value back to
 * case. Two parameterized suites run tables of good and bad identifiers through matchesWholeText,
 * and the last tests cover the error that validate throws and the behaviour on a broken pattern.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"
#include "app/validation.h"

namespace pexamo {
namespace {

TEST(OptionEnumerations, CasesRawValuesAndLabelsInPickerOrder) {
  // The comparison covers order as well as membership, so adding, removing or moving a case shows
  // up here.
  EXPECT_EQ(allCases<ActivationFlow>(),
            (std::array{ActivationFlow::legacy, ActivationFlow::modern}));
  EXPECT_EQ(rawValue(ActivationFlow::legacy), "legacy");
  EXPECT_EQ(rawValue(ActivationFlow::modern), "modern");
  // The label is separate from the raw value: the case stored as "legacy" is shown as "App Store".
  // Changing one must not change the other.
  EXPECT_EQ(label(ActivationFlow::legacy), "App Store");
  EXPECT_EQ(label(ActivationFlow::modern), "Varnel Mobile");

  EXPECT_EQ(allCases<URLAction>(), (std::array{URLAction::unlock, URLAction::diags}));
  EXPECT_EQ(label(URLAction::unlock), "Activate via Varnel");
  EXPECT_EQ(label(URLAction::diags), "Open Diagnostics");
  EXPECT_EQ(deepLinkPath(URLAction::unlock), "/unlock");
  EXPECT_EQ(deepLinkPath(URLAction::diags), "/diags");

  EXPECT_EQ(allCases<URLSource>(),
            (std::array{URLSource::varnelDesktop, URLSource::webLink, URLSource::webQR}));
  std::vector<std::string> labels;
  // Collecting the labels in case order checks the wording and the order the user sees in a single
  // comparison.
  for (const auto source : allCases<URLSource>()) labels.emplace_back(label(source));
  EXPECT_EQ(labels, (std::vector<std::string>{"Varnel Desktop", "Web Browser (Link)",
                                              "Web Browser (QR Code)"}));
  EXPECT_EQ(rawValue(URLSource::varnelDesktop), "varnelDesktop");
  // A third text besides raw value and label: varnelDesktop has the activation type "qr_desktop".
  EXPECT_EQ(activationType(URLSource::varnelDesktop), "qr_desktop");
  EXPECT_EQ(activationType(URLSource::webLink), "link_web");
  EXPECT_EQ(activationType(URLSource::webQR), "qr_web");

  EXPECT_EQ(allCases<Environment>(), (std::array{Environment::production}));
  EXPECT_EQ(rawValue(Environment::production), "production");
}

TEST(OptionEnumerations, FromRawValueIsExact) {
  EXPECT_EQ(fromRawValue<ActivationFlow>("modern"), ActivationFlow::modern);
  EXPECT_EQ(fromRawValue<URLSource>("webQR"), URLSource::webQR);
  EXPECT_EQ(fromRawValue<Environment>("production"), Environment::production);
  // Wrong case, an empty text, a trailing blank and a name belonging to another enumeration all
  // give no value; there is no fallback to a default case.
  for (const char* text : {"Legacy", "", "legacy ", "LEGACY", "unlock"}) {
    EXPECT_EQ(fromRawValue<ActivationFlow>(text), std::nullopt) << text;
  }
  EXPECT_EQ(fromRawValue<URLAction>("Diags"), std::nullopt);
}

// One table row, used by both pattern suites: the text and whether the pattern must accept the
// whole of it.
struct ValidationCase {
  std::string text;
  bool valid;
};

class BundleIdentifierPattern : public testing::TestWithParam<ValidationCase> {};

TEST_P(BundleIdentifierPattern, MatchesWholeText) {
  const auto& c = GetParam();
  // The quotes make blanks and line feeds at the ends visible in a failure message.
  EXPECT_EQ(matchesWholeText(c.text, kBundleIdentifierPattern), c.valid) << "'" << c.text << "'";
}

// Accepted texts have at least two non-empty parts joined by dots, made of ASCII letters, digits
// and hyphens; a part may start with a digit or a hyphen. The entry with a final line feed matters
// because "$" in ICU also matches just before one, so a mere search could let it through.
INSTANTIATE_TEST_SUITE_P(
    Table, BundleIdentifierPattern,
    testing::Values(ValidationCase{"com.example", true}, ValidationCase{"a.b", true},
                    ValidationCase{"com.my-app.ios", true}, ValidationCase{"1abc.def", true},
                    ValidationCase{"-x.y", true}, ValidationCase{"COM.Example.App9", true},
                    ValidationCase{"com", false}, ValidationCase{"com.", false},
                    ValidationCase{".com", false}, ValidationCase{"com..example", false},
                    ValidationCase{"com.my_app", false}, ValidationCase{"com.exämple", false},
                    ValidationCase{"com.ex ample", false}, ValidationCase{" com.example", false},
                    ValidationCase{"com.example\n", false}, ValidationCase{"com\\.example", false},
                    ValidationCase{"com.example\\", false}, ValidationCase{"", false}));

class ClientIdentifierPattern : public testing::TestWithParam<ValidationCase> {};

TEST_P(ClientIdentifierPattern, MatchesWholeText) {
  const auto& c = GetParam();
  EXPECT_EQ(matchesWholeText(c.text, kClientIdentifierPattern), c.valid) << "'" << c.text << "'";
}

// The accepted form is hexadecimal digits in groups of 8, 4, 4, 4 and 12, in either case or mixed.
// The rejected entries each break one thing: braces, missing hyphens, a first group of 7, a last
// group of 13, a fourth group of 5, the letter g, a leading blank, or no text.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientIdentifierPattern,
    testing::Values(ValidationCase{"123e4567-e89b-12d3-a456-426614174000", true},
                    ValidationCase{"123E4567-E89b-12D3-a456-426614174ABC", true},
                    ValidationCase{"{123e4567-e89b-12d3-a456-426614174000}", false},
                    ValidationCase{"123e4567e89b12d3a456426614174000", false},
                    ValidationCase{"123e456-e89b-12d3-a456-426614174000", false},
                    ValidationCase{"123e4567-e89b-12d3-a456-4266141740001", false},
                    ValidationCase{"123e4567-e89b-12d3-a4567-426614174000", false},
                    ValidationCase{"123e4567-e89b-12d3-a456-42661417400g", false},
                    ValidationCase{" 123e4567-e89b-12d3-a456-426614174000", false},
                    ValidationCase{"", false}));

TEST(ValidationError, TextsAndIdentity) {
  const auto bundle = ValidationError::invalidBundleIdentifier();
  const auto client = ValidationError::invalidClientIdentifier();
  EXPECT_EQ(bundle.localizedDescription(), "Invalid bundle identifier");
  EXPECT_EQ(client.localizedDescription(), "Invalid Varnel Mobile app identifier");
  // Wrapping the error in platform::Error must keep both its text and, as checked below, the
  // difference between the two cases.
  EXPECT_EQ(platform::Error(bundle).localizedDescription(), "Invalid bundle identifier");
  EXPECT_EQ(bundle, ValidationError::invalidBundleIdentifier());
  EXPECT_FALSE(bundle == client);
  EXPECT_NE(platform::Error(bundle), platform::Error(client));
}

TEST(ValidationError, ValidateThrowsTheGivenCaseAndTrimsNothing) {
  EXPECT_NO_THROW(validate("com.example", kBundleIdentifierPattern,
                           ValidationError::invalidBundleIdentifier()));
  try {
    // The bundle pattern is paired with the client error, which shows that validate throws the
    // error it was handed and does not derive one from the pattern. The trailing blank is what
    // makes the text fail.
    validate("com.example ", kBundleIdentifierPattern, ValidationError::invalidClientIdentifier());
    FAIL() << "no error";
  } catch (const ValidationError& error) {
    EXPECT_EQ(error.kind(), ValidationError::Kind::invalidClientIdentifier);
  }
}

TEST(ValidationError, PatternThatDoesNotCompileMatchesNothingAndSaysSo) {
  // Capturing has to start before the call, since the message about the unclosed group goes to
  // standard output while the match is attempted.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(matchesWholeText("abc", "(abc"));
  const std::string printed = testing::internal::GetCapturedStdout();
  // With a start position of 0, rfind can match only at the beginning, so this tests the prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(printed.rfind("Invalid regular expression: ", 0), 0u) << printed;
  EXPECT_EQ(printed.back(), '\n');
}

}  // namespace
}  // namespace pexamo
