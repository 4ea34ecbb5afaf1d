// Operations on Result that the library's response records use.
#pragma once

#include <type_traits>

#include "platform/foundation/result.h"

namespace pneumatic {

// A failure becomes the transform's error (or the transform's own thrown
// error); a success stays, and the transform is not called.
template <class T, class E, class F>
platform::Result<T, platform::Error> tryMapError(const platform::Result<T, E>& result,
                                                 F&& transform) {
  if (result.isSuccess()) return platform::success(*result.success());
  try {
    return platform::failure(platform::Error(transform(result.error())));
  } catch (...) {
    return platform::failure(platform::Error::fromCurrentException());
  }
}

}  // namespace pneumatic
