/*
 * Builds a command line from owned copies of the arguments plus the defaults that apply, then lays
 * a null-terminated pointer array over those strings.
 */
#include "bench/common/default_flags.h"

#include <string_view>

namespace pexamo::bench {
namespace {

// Matches by prefix, so a flag is found whatever value follows it.
bool given(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(flag)) return true;
  }
  return false;
}

}  // namespace

DefaultFlags::DefaultFlags(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) arguments_.emplace_back(argv[i]);
  // A caller who sets repetitions gets none of the three defaults.
  if (!given(argc, argv, "--benchmark_repetitions")) {
    arguments_.emplace_back("--benchmark_repetitions=5");
    if (!given(argc, argv, "--benchmark_enable_random_interleaving"))
      arguments_.emplace_back("--benchmark_enable_random_interleaving=true");
    if (!given(argc, argv, "--benchmark_display_aggregates_only"))
      arguments_.emplace_back("--benchmark_display_aggregates_only=true");
  }
  // Pointers are taken after the last append, because growing the vector moves its strings and
  // would leave earlier pointers dangling.
  for (auto& argument : arguments_) pointers_.push_back(argument.data());
  pointers_.push_back(nullptr);
  argc_ = static_cast<int>(arguments_.size());
}

}  // namespace pexamo::bench
