// Built with -fomit-frame-pointer (see CMakeLists.txt): a walk that missed
// the library's call-frame information and followed the frame-pointer chain
// would skip a frame.
#include "tests/telemetry/rurere_crash/unwind_plugin.h"

#include <atomic>

namespace {
// Several threads call in at once.
std::atomic<unsigned> sideEffect{0};
}  // namespace

// Its type information lives in this library (the key function is here).
class RurereUnwindPluginObject {
 public:
  virtual ~RurereUnwindPluginObject();
};
RurereUnwindPluginObject::~RurereUnwindPluginObject() = default;

extern "C" {

__attribute__((visibility("default"), noinline)) int rurere_unwind_plugin_inner(
    RurereUnwindPluginCallback callback, void* context) {
  // A frame of some size, so that the rules move the frame address.
  volatile unsigned scratch[24];
  for (unsigned i = 0; i < 24; ++i) scratch[i] = i + sideEffect.load(std::memory_order_relaxed);
  const int result = callback(context);
  // Work after the call keeps it from becoming a tail call.
  sideEffect.store(result + scratch[3], std::memory_order_relaxed);
  return result + 1;
}

__attribute__((visibility("default"), noinline)) int rurere_unwind_plugin_outer(
    RurereUnwindPluginCallback callback, void* context) {
  volatile unsigned scratch[8];
  for (unsigned i = 0; i < 8; ++i) scratch[i] = i * sideEffect.load(std::memory_order_relaxed);
  const int result = rurere_unwind_plugin_inner(callback, context);
  sideEffect.store(result + scratch[5], std::memory_order_relaxed);
  return result + 1;
}

__attribute__((visibility("default"))) const std::type_info* rurere_unwind_plugin_type() {
  return &typeid(RurereUnwindPluginObject);
}

}  // extern "C"
