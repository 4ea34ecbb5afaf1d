// Stands in for the SDK's threads/sdk_code.cpp: the function whose presence
// makes a program need the SDK's code section, and its weak references to
// the section's bounds.
extern "C" {
extern const char __start_rurere_text[] __attribute__((weak));
extern const char __stop_rurere_text[] __attribute__((weak));
}

namespace rurere {

long sdk_code_range() {
  return __stop_rurere_text - __start_rurere_text;
}

long other_sdk_function(long value) {
  return value * 3;
}

}  // namespace rurere
