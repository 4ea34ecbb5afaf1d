// The SDK's error objects: domain "RurereErrorDomain", a code and the
// description as localized description. Plain functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace rurere {

inline constexpr std::string_view kRurereErrorDomain = "RurereErrorDomain";

enum class RurereError : std::int64_t {
  invalidDsn = 100,
  compressionError = 103,
  fileIO = 108,
  kernel = 109,
};

platform::Error error_with_description(RurereError code, std::string_view description);
// The underlying error is kept under the platform's underlying-error key.
platform::Error error_with_underlying_error(RurereError code, std::string_view description,
                                            const platform::Error& underlying);
// "<description> (<text of the system error number>)"; the system error's
// text is the C library's English one, whatever the locale.
platform::Error error_with_kern_return(RurereError code, std::string_view description,
                                       int errorNumber);

}  // namespace rurere
