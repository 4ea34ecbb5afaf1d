// A plugin the benchmark opens with dlopen whose functions have no dynamic
// symbol (internal linkage, as a library built with hidden visibility keeps
// most of its code): the recorder finds their image but no name for them.
// Built without frame pointers, as the system's libraries are.
namespace {

__attribute__((noinline)) int descend(int depth, int (*callback)(void*), void* context) {
  if (depth == 0) return callback(context);
  const int result = descend(depth - 1, callback, context);
  asm volatile("" ::: "memory");  // keeps the call a call
  return result + 1;
}

}  // namespace

// The only exported function: it hands out the nameless one, and is not on
// the stack while the benchmark captures.
extern "C" __attribute__((visibility("default"))) void* bench_nameless_plugin_descend() {
  return reinterpret_cast<void*>(&descend);
}
