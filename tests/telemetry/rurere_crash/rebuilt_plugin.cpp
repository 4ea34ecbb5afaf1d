// A shared object built twice, as two builds of one plugin: the second has
// different code and one function more. The image-cache tests load one
// build, unload it, put the other in its file and load it again.
extern "C" __attribute__((visibility("default"), noinline)) int rurere_rebuilt_plugin_function(
    int value) {
#if RURERE_REBUILT_PLUGIN_BUILD == 1
  return value * 5 + 2;
#else
  volatile int scratch[4] = {value, value + 1, value + 2, value + 3};
  return scratch[0] + scratch[3] * 7;
#endif
}

// Stores through the pointer given: with a null one, a crash inside the
// plugin, for the tests of what a report lists.
extern "C" __attribute__((visibility("default"), noinline, no_sanitize("undefined"))) void
rurere_rebuilt_plugin_store(volatile int* target, int value) {
  *target = value;
}

#if RURERE_REBUILT_PLUGIN_BUILD == 2
extern "C" __attribute__((visibility("default"), noinline)) int
rurere_rebuilt_plugin_only_in_second(int value) {
  return value - 11;
}
#endif

// Both builds must span the same pages, or the loader cannot put the second
// in the first one's place (it maps a library at the top of the highest hole
// that fits). A zeroed object aligned to 1 MiB starts at the same link-time
// address in both builds, and ends them.
extern "C" {
__attribute__((visibility("default"), aligned(1 << 20))) char rurere_rebuilt_plugin_span_end[1];
}
