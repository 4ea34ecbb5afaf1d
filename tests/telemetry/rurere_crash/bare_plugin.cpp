// A plugin without the C library or the sanitizers' runtimes, quick to load
// many times over and fit for a link namespace of its own: the image-list
// tests fill a process with copies of one build and crash inside another.
extern "C" __attribute__((visibility("default"), noinline)) int RURERE_BARE_PLUGIN_FUNCTION(
    int value) {
  return value * 7 + 3;
}

// Stores through the pointer given: with a null one, a crash inside the
// plugin.
extern "C" __attribute__((visibility("default"), noinline)) void RURERE_BARE_PLUGIN_STORE(
    volatile int* target, int value) {
  *target = value;
}
