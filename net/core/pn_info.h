// The library's version.
#pragma once

#include <string_view>

namespace pneumatic {

struct PNInfo {
  PNInfo() = delete;
  static constexpr std::string_view version = "5.9.1";
};

}  // namespace pneumatic
