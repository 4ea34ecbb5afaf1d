// A fuzz target for the replay driver's tests: an input "abort" aborts, an
// input "past" reads one byte past its end, any other input is counted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text == "abort") std::abort();
  if (text == "past") {
    const volatile std::uint8_t beyond = data[size];
    std::printf("fixture: read %d past the end\n", beyond);
  }
  std::printf("fixture: %zu bytes\n", size);
  return 0;
}
