// A private temporary directory for one test, removed with its contents, also
// when the test process ends without unwinding (tests/support/temp_dir.h).
#pragma once

#include <string>

#include "tests/support/temp_dir.h"

class TempDir final {
 public:
  TempDir() : dir_("rurere-crash"), path_(dir_.path().string()) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  pexamo::test::TempDir dir_;
  std::string path_;
};
