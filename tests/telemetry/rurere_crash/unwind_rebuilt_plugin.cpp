// A library built twice from this file (RURERE_REBUILT_LAYOUT 1 and 2, see
// CMakeLists.txt) without frame pointers: the two builds put the same
// functions at much the same places with frames of different sizes, so that
// one build's call-frame rules walk the other's frames wrongly. The second
// has one function the first lacks, and the first one of the same name
// length in its place. Plain C functions only: nothing here may keep the
// library from being unloaded.
//
// The loader puts the second build exactly where the first was only if both
// span the same pages, and the first build's frame header is met again at
// the same address only if both builds' dynamic tables, which come before
// it, are the same size: hence the names of equal length and the aligned
// object that ends both builds.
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

// Each calls nothing of the library's own: a call through the procedure
// linkage table would make one build's data segment longer.
#if RURERE_REBUILT_LAYOUT == 2
__attribute__((visibility("default"), noinline)) int rurere_rebuilt_plugin_only_in_second_build(
    int (*callback)(void*), void* context) {
  return callback(context) + 1;
}
#else
__attribute__((visibility("default"), noinline)) int rurere_rebuilt_plugin_only_in_first__build(
    int (*callback)(void*), void* context) {
  return callback(context) + 2;
}
#endif

__attribute__((visibility("default"), aligned(1 << 20))) char rurere_rebuilt_unwind_span_end[1];

}  // extern "C"
