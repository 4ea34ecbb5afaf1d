// A byte buffer whose file reads and writes are hookable methods of the class
// registry (platform/runtime), so that instrumentation can watch them.
//
// The five file methods are slots of the registered class "Data":
//   "writeToFile:atomically:"          bool(Object&, std::string path, bool atomically)
//   "writeToFile:options:error:"       bool(Object&, std::string path, unsigned options,
//                                           std::error_code* error)
//   "initWithContentsOfFile:"          bool(Object&, std::string path)
//   "initWithContentsOfFile:options:error:"
//                                      bool(Object&, std::string path, unsigned options,
//                                           std::error_code* error)
//   "initWithContentsOfURL:options:error:"
//                                      bool(Object&, std::string url, unsigned options,
//                                           std::error_code* error)
// The readers fill the receiver's bytes and answer false (leaving it empty)
// when the file cannot be read. initWithContentsOfFile: reads through
// initWithContentsOfFile:options:error:, and a "file:" URL is read through
// the same method, as the platform's own data object does.
//
// A Data object is not synchronised: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/runtime/runtime.h"

namespace platform {

class Data final : public runtime::Object {
 public:
  // Write option: write to a temporary file and rename it into place.
  static constexpr unsigned kWritingAtomic = 1;

  static runtime::Class& dataClass();

  Data();
  explicit Data(std::vector<std::uint8_t> bytes);
  explicit Data(const std::string& text);

  // Reads the file; nullptr when it cannot be read.
  static std::shared_ptr<Data> dataWithContentsOfFile(const std::string& path);
  static std::shared_ptr<Data> dataWithContentsOfFile(const std::string& path, unsigned options,
                                                      std::error_code* error);
  static std::shared_ptr<Data> dataWithContentsOfURL(const std::string& url, unsigned options,
                                                     std::error_code* error);

  bool writeToFile(const std::string& path, bool atomically);
  bool writeToFile(const std::string& path, unsigned options, std::error_code* error);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t>& mutableBytes() { return bytes_; }
  std::size_t length() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace platform
