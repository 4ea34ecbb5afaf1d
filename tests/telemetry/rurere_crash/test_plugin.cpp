// A shared object the image-cache tests load and unload.
extern "C" __attribute__((visibility("default"), noinline)) int rurere_crash_test_plugin_function(
    int value) {
  return value * 3 + 1;
}

// Stores through the pointer given: with a null one, a crash inside the
// plugin, for the tests of what a report lists.
extern "C" __attribute__((visibility("default"), noinline, no_sanitize("undefined"))) void
rurere_crash_test_plugin_store(volatile int* target, int value) {
  *target = value;
}
