// Runs a churn child (library_churn.h) and checks what it reports: a clean
// exit, and above zero for each count named. Header only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace pexamo::test {

inline void expectChurnChildRunsClean(const std::vector<std::string>& argv,
                                      const std::vector<const char*>& counts) {
  CommandOptions options;
  options.timeout = std::chrono::seconds(120);
  const CommandResult result = runCommand(argv, {}, options);
  ASSERT_TRUE(result.status().succeeded()) << result.status().describe() << "\n"
                                           << result.stdoutText << result.stderrText;
  for (const char* count : counts) {
    const std::string word = std::string(count) + "=";
    const auto at = result.stdoutText.find(word);
    ASSERT_NE(at, std::string::npos) << word << "\n" << result.stdoutText;
    EXPECT_GT(std::atol(result.stdoutText.c_str() + at + word.size()), 0) << word << "\n"
                                                                          << result.stdoutText;
  }
}

}  // namespace pexamo::test
