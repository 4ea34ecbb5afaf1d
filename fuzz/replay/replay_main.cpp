// Runs a fuzz target over inputs kept on disk, without the fuzzing engine:
// every regular file of each folder named (in name order), or each file
// named. Each input is handed over in a heap block of exactly its size, so
// that the sanitizers see a read past its end. A target that crashes or
// aborts ends the run; one that returns runs the next input. Exits 0 when
// every input ran, 1 when no input was found (a folder left empty would
// otherwise pass without testing anything) or one could not be read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool collect(const std::filesystem::path& place, std::vector<std::filesystem::path>& inputs) {
  std::error_code error;
  if (std::filesystem::is_directory(place, error)) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(place, error)) {
      if (entry.is_regular_file(error)) found.push_back(entry.path());
    }
    if (error) {
      std::fprintf(stderr, "replay: cannot list %s: %s\n", place.c_str(), error.message().c_str());
      return false;
    }
    std::sort(found.begin(), found.end());
    inputs.insert(inputs.end(), found.begin(), found.end());
    return true;
  }
  if (std::filesystem::is_regular_file(place, error)) {
    inputs.push_back(place);
    return true;
  }
  std::fprintf(stderr, "replay: %s is neither a folder nor a file\n", place.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], inputs)) return 1;
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no input to run\n");
    return 1;
  }
  for (const auto& input : inputs) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(input, error);
    std::ifstream file(input, std::ios::binary);
    // Read straight into the block the target gets.
    const auto block = std::make_unique<std::uint8_t[]>(error ? 0 : size);
    if (error || !file ||
        !file.read(reinterpret_cast<char*>(block.get()), static_cast<std::streamsize>(size))) {
      std::fprintf(stderr, "replay: cannot read %s\n", input.c_str());
      return 1;
    }
    // Named first: a crash report follows the input that caused it.
    std::fprintf(stderr, "replay: %s (%ju bytes)\n", input.c_str(), size);
    LLVMFuzzerTestOneInput(block.get(), size);
  }
  std::printf("replay: %zu inputs ran\n", inputs.size());
  return 0;
}
