// The bounded formatter against the C library's printf in the "C" locale.
#include "telemetry/rurere_crash/recording/tools/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

template <class... Args>
std::string ours(const char* format, Args... args) {
  char buffer[256];
  rurerecrash_format(buffer, sizeof buffer, format, args...);
  return buffer;
}

template <class... Args>
std::string libc(const char* format, Args... args) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

// printf leaves a null text for %s undefined, so the compiler's format
// checking rejects one in a call it can see (at -O2, once `ours` is inlined);
// the formatter defines it as "(null)". The va_list entry carries no format
// attribute, so this path reaches it.
std::string oursWithoutFormatChecking(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  rurerecrash_vformat(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

#define EXPECT_LIKE_PRINTF(...) EXPECT_EQ(ours(__VA_ARGS__), libc(__VA_ARGS__)) << #__VA_ARGS__

TEST(FormatTest, MatchesPrintfForIntegers) {
  EXPECT_LIKE_PRINTF("%d|%i|%u", -42, 0, 4000000000u);
  EXPECT_LIKE_PRINTF("%lld %llu", LLONG_MIN, ULLONG_MAX);
  EXPECT_LIKE_PRINTF("%x %X %#x %o %#o", 0xbeefu, 0xbeefu, 255u, 8u, 8u);
  EXPECT_LIKE_PRINTF("%016x|%-6d|%6d|%+d|% d", 0x1234u, 12, 12, 5, 5);
  EXPECT_LIKE_PRINTF("%.3d|%5.3d|%.0d|%02X", 7, -7, 0, 0xAu);
  EXPECT_LIKE_PRINTF("%hhd %hd %zu %ld", 300, 70000, static_cast<std::size_t>(99), -1L);
  EXPECT_LIKE_PRINTF("%*d|%-*d|%%", 5, 1, 5, 1);
}

TEST(FormatTest, MatchesPrintfForTextsAndCharacters) {
  EXPECT_LIKE_PRINTF("%s|%10s|%-10s|%.2s|%c", "abc", "abc", "abc", "abc", 'z');
  EXPECT_LIKE_PRINTF("%.*s", 3, "abcdef");
  EXPECT_EQ(oursWithoutFormatChecking("%s", static_cast<const char*>(nullptr)), "(null)");
}

TEST(FormatTest, MatchesPrintfForFloatingPoint) {
  for (const double value : {0.0, 1.0, -1.5, 1500.0, 0.1, 1e300, -1e-300, 123456789.0,
                             3.14159265358979, 1e6, 999999.5, 1e-5}) {
    EXPECT_LIKE_PRINTF("%lg", value);
    EXPECT_LIKE_PRINTF("%f", value < 1e20 ? value : 1.0);
    EXPECT_LIKE_PRINTF("%e", value);
    EXPECT_LIKE_PRINTF("%.3g|%10.2f|%G", value, value < 1e20 ? value : 2.0, value);
  }
  EXPECT_LIKE_PRINTF("%lg %lg", HUGE_VAL, -HUGE_VAL);
  EXPECT_LIKE_PRINTF("%lg", std::nan(""));
}

TEST(FormatTest, TruncatesToTheBufferAndCountsWhatItWrote) {
  char buffer[6];
  EXPECT_EQ(rurerecrash_format(buffer, sizeof buffer, "%s-%d", "abcd", 1234), 5);
  EXPECT_STREQ(buffer, "abcd-");
  char one[1];
  EXPECT_EQ(rurerecrash_format(one, sizeof one, "x"), 0);
  EXPECT_STREQ(one, "");
}

TEST(FormatTest, PointersKeepTheirPrefix) {
  EXPECT_EQ(ours("%p", reinterpret_cast<void*>(0x1234)), "0x1234");
  EXPECT_EQ(ours("%p", static_cast<void*>(nullptr)), "0x0");
}

}  // namespace

#undef EXPECT_LIKE_PRINTF
