// A plugin the image-record measurement loads and unloads; built twice,
// with and without a build id.
extern "C" __attribute__((visibility("default"), noinline)) int bench_image_plugin_function(
    int value) {
  return value * 7 + 3;
}
