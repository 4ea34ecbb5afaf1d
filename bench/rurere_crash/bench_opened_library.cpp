// A library the benchmark opens with dlopen, as a program opens a plugin:
// its frames have no frame pointers, so a walk through them needs their
// call-frame information, which the recorder must read knowing the library
// could be unloaded meanwhile.
extern "C" __attribute__((visibility("default"), noinline)) int bench_opened_library_descend(
    int depth, int (*callback)(void*), void* context) {
  if (depth == 0) return callback(context);
  const int result = bench_opened_library_descend(depth - 1, callback, context);
  asm volatile("" ::: "memory");  // keeps the call a call
  return result + 1;
}
