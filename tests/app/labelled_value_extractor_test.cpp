#include "app/analyzer/labelled_value_extractor.h"

#include <gtest/gtest.h>
#include <unicode/uregex.h>

#include <random>
#include <string>

#include "app/icu_regex.h"
#include "app/unicode_text.h"

namespace pexamo {
namespace {

std::optional<std::string> extract(std::string_view text, std::string_view label,
                                   std::string_view terminator = "\n") {
  const LabelledValueExtractor extractor(text);
  return extractor.extractValue(label, terminator);
}

// ICU's own search over the whole pattern: the reference the extractor must agree with.
std::optional<std::string> referenceExtract(std::string_view text, std::string_view label,
                                            std::string_view terminator) {
  auto regex = IcuRegex::compile(toUtf16(labelPattern(label) + "(.*?)" + std::string(terminator)));
  if (!regex) return std::nullopt;
  const std::u16string subject = toUtf16(text);
  regex->setText(subject);
  if (!regex->find(0)) return std::nullopt;
  const auto group = regex->group(1);
  return toUtf8(subject.substr(group->first, group->second - group->first));
}

TEST(LabelledValueExtractor, ValueRunsToTheNextLineFeed) {
  EXPECT_EQ(extract("x\n- OS: iOS 17.4\nnext\n", "- OS:"), " iOS 17.4");
  EXPECT_EQ(extract("- Device:\n", "- Device:"), "");
  // Blanks of the label match any white space, line breaks included.
  EXPECT_EQ(extract("-\tOS:v\n", "- OS:"), "v");
  EXPECT_EQ(extract("-\nOS:v\n", "- OS:"), "v");
  // The label is case-sensitive.
  EXPECT_EQ(extract("- os: v\n", "- OS:"), std::nullopt);
  // On the last line without a line feed there is no value.
  EXPECT_EQ(extract("- OS: iOS 17.4", "- OS:"), std::nullopt);
  // "." stops at every line terminator, so CR LF lines give nothing.
  EXPECT_EQ(extract("- OS: iOS 17.4\r\n", "- OS:"), std::nullopt);
  EXPECT_EQ(extract("- OS: a\xE2\x80\xA8"
                    "b\n",
                    "- OS:"),
            std::nullopt);
  // ...but a later occurrence on a proper line is found.
  EXPECT_EQ(extract("- OS: crlf\r\n- OS: lf\n", "- OS:"), " lf");
}

TEST(LabelledValueExtractor, LabelsSpanningLinesAndParenthesisLookups) {
  EXPECT_EQ(extract("Varnel Framework\n- Version: 4.3.0 (22)\n", "Varnel Framework\n- Version:"),
            " 4.3.0 (22)");
  EXPECT_EQ(extract(" 4.3.0 (22) (23)", "\\(", "\\)"), "22");
  EXPECT_EQ(extract(" 4.3.0 ()", "\\(", "\\)"), "");
  EXPECT_EQ(extract(" 4.3.0", "\\(", "\\)"), std::nullopt);
  EXPECT_EQ(extract(" 4.3.0 (22", "\\(", "\\)"), std::nullopt);
}

TEST(LabelledValueExtractor, AgreesWithIcuSearchOnRandomTexts) {
  // Small alphabets make labels, partial labels, terminators and line breaks
  // collide often; every answer must be ICU's own over the whole pattern.
  const std::string alphabet[] = {"- OS:", "-", " ", "OS:", "\n",           "\r",
                                  "x",     "(", ")", "\t",  "\xE2\x80\xA8", "- O"};
  std::mt19937 random(1234);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int i = length(random); i > 0; --i) text += alphabet[pick(random)];
    for (const auto& [label, terminator] :
         {std::pair{"- OS:", "\n"}, std::pair{"\\(", "\\)"}, std::pair{"OS: x", "\n"}}) {
      ASSERT_EQ(extract(text, label, terminator), referenceExtract(text, label, terminator))
          << "text: '" << text << "' label: '" << label << "'";
    }
  }
}

TEST(LabelledValueExtractor, AgreesWithIcuOnMultiByteWhiteSpaceLineBreaksAndMalformedUtf8) {
  // The UTF-8 search against ICU over the converted text: blanks that are
  // several bytes long, every line terminator, and ill-formed sequences
  // (which both read as U+FFFD) next to labels and terminators.
  const std::string alphabet[] = {"- OS:", "-",
                                  " ",     "OS:",
                                  "\n",    "\r",
                                  "\v",    "\f",
                                  "\xC2\x85" /* NEL */,
                                  "\xE2\x80\xA9" /* PS */,
                                  "\xE3\x80\x80" /* ideographic space */,
                                  "\xC2\xA0" /* no-break space */,
                                  "\xE2\x80",
                                  "\xFF",
                                  "\xC2",
                                  "x",
                                  "(",     ")",
                                  "\xE2\x80\x8B" /* zero width space: not white space */,
                                  "Varnel", "Framework\n-",
                                  "Version:"};
  std::mt19937 random(98765);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> length(0, 30);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (int i = length(random); i > 0; --i) text += alphabet[pick(random)];
    for (const auto& [label, terminator] :
         {std::pair{"- OS:", "\n"}, std::pair{"\\(", "\\)"},
          std::pair{"Varnel Framework\n- Version:", "\n"}, std::pair{"OS: x", "\n"}}) {
      ASSERT_EQ(extract(text, label, terminator), referenceExtract(text, label, terminator))
          << "text: '" << text << "' label: '" << label << "'";
    }
  }
}

TEST(LabelledValueExtractor, BlanksMatchWhatIcusWhiteSpaceClassMatches) {
  auto space = IcuRegex::compile(u"\\s");
  ASSERT_TRUE(space);
  for (char32_t c = 0; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::u16string one(1, static_cast<char16_t>(c));
    space->setText(one);
    ASSERT_EQ(isRegexWhiteSpace(c), space->matches()) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(LabelledValueExtractor, FiftyMegabyteValueIsRead) {
  std::string text = "header\n- Device: ";
  text.append(50u << 20, 'x');
  text += "\nrest\n";
  const auto value = extract(text, "- Device:");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), (50u << 20) + 1);
}

TEST(LabelledValueExtractor, ManyLabelsOnALineWithoutLineFeedEndInTime) {
  // Quadratic in ICU's own search (minutes); linear here. The test's time
  // limit is what would catch a regression.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "- Device:x";
  text += "\r\n- Device: found\n";
  EXPECT_EQ(extract(text, "- Device:"), " found");
  text.resize(text.size() - 18);
  EXPECT_EQ(extract(text, "- Device:"), std::nullopt);
}

TEST(LabelledValueExtractor, InvalidPatternIsReportedAndGivesNoValue) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(extract("a(b\n", "a(b"), std::nullopt);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("Invalid regular expression: U_REGEX_", 0), 0u) << printed;
}

TEST(LabelledValueExtractor, EngineFailureIsAFaultNotAMissingValue) {
  // Nested repetition makes ICU's backtracking stack grow with the text; a
  // small limit then stops the match with an error.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "ab";
  text += "\n";
  const LabelledValueExtractor extractor(text, 4096);
  EXPECT_THROW(extractor.extractValue("(?:ab|a)*", "\\n"), RegexMatchFault);
}

}  // namespace
}  // namespace pexamo
