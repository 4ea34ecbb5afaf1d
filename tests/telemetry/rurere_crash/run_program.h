// Runs a program (no shell) and returns what it wrote to standard output;
// what it wrote to standard error goes to the test's. A program that runs
// past its bound is killed with where its threads stood on standard error.
#pragma once

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/process.h"

inline std::string runProgram(const std::vector<std::string>& arguments,
                              int* exitStatus = nullptr) {
  pexamo::test::CommandOptions options;
  options.timeout = std::chrono::seconds(90);
  pexamo::test::CommandResult result;
  try {
    result = pexamo::test::runCommand(arguments, {}, options);
  } catch (const std::system_error& error) {
    // As a failed exec in the child did before: no output, status 127.
    std::cerr << error.what() << "\n";
    if (exitStatus != nullptr) *exitStatus = 127;
    return {};
  }
  std::cerr << result.stderrText;
  if (exitStatus != nullptr) *exitStatus = result.exitCode;
  return result.stdoutText;
}
