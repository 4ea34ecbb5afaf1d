// A library built twice from this file (RURERE_REBUILT_LAYOUT 1 and 2, see
// CMakeLists.txt) without frame pointers: the two builds put the same
// functions at much the same places with frames of different sizes, so that
// one build's call-frame rules walk the other's frames wrongly. The second
// has one function more. Plain C functions only: nothing here may keep the
// library from being unloaded.
#ifndef RURERE_REBUILT_LAYOUT
#error "RURERE_REBUILT_LAYOUT must be 1 or 2"
#endif

#if RURERE_REBUILT_LAYOUT == 1
constexpr unsigned kInnerWords = 4;
constexpr unsigned kOuterWords = 40;
#else
constexpr unsigned kInnerWords = 90;
constexpr unsigned kOuterWords = 6;
#endif

namespace {
volatile unsigned sideEffect = 0;
}  // namespace

extern "C" {

__attribute__((visibility("default"), noinline)) int rurere_rebuilt_plugin_inner(
    int (*callback)(void*), void* context) {
  volatile unsigned scratch[kInnerWords];
  for (unsigned i = 0; i < kInnerWords; ++i) scratch[i] = i + sideEffect;
  const int result = callback(context);
  // Work after the call keeps it from becoming a tail call.
  sideEffect = static_cast<unsigned>(result) + scratch[3];
  return result + 1;
}

__attribute__((visibility("default"), noinline)) int rurere_rebuilt_plugin_outer(
    int (*callback)(void*), void* context) {
  volatile unsigned scratch[kOuterWords];
  for (unsigned i = 0; i < kOuterWords; ++i) scratch[i] = i * sideEffect;
  const int result = rurere_rebuilt_plugin_inner(callback, context);
  sideEffect = static_cast<unsigned>(result) + scratch[5];
  return result + 1;
}

#if RURERE_REBUILT_LAYOUT == 2
__attribute__((visibility("default"), noinline)) int rurere_rebuilt_plugin_only_in_second_build(
    int (*callback)(void*), void* context) {
  // Calls nothing of the library's own: a call through the procedure
  // linkage table would make this build's data segment longer.
  return callback(context) + 1;
}
#endif

}  // extern "C"
