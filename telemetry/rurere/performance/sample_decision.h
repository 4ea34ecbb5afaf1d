// The sampling decision every tracing record carries, and its one JSON form.
#pragma once

#include <cstdint>
#include <optional>

namespace rurere {

enum class RurereSampleDecision : std::int64_t {
  undecided = 0,
  yes = 1,
  no = 2,
};

// true for yes, false for no, none (the key is left out) when undecided.
constexpr std::optional<bool> sample_decision_value(RurereSampleDecision decision) {
  switch (decision) {
    case RurereSampleDecision::yes:
      return true;
    case RurereSampleDecision::no:
      return false;
    case RurereSampleDecision::undecided:
      break;
  }
  return std::nullopt;
}

}  // namespace rurere
