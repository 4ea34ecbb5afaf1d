// A shared object the image-cache tests load and unload.
extern "C" __attribute__((visibility("default"), noinline)) int rurere_crash_test_plugin_function(
    int value) {
  return value * 3 + 1;
}
