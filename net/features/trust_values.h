// Small values of server-trust evaluation that error payloads carry.
#pragma once

#include <cstdint>

namespace pneumatic {

// The outcome of one trust evaluation, with the platform's numbering.
enum class SecTrustResultType : std::uint32_t {
  invalid = 0,
  proceed = 1,
  deny = 3,
  unspecified = 4,
  recoverableTrustFailure = 5,
  fatalTrustFailure = 6,
  otherError = 7,
};

// The options of the revocation-checking evaluator, an option set.
struct RevocationTrustEvaluatorOptions {
  std::uint64_t rawValue = 0;

  static constexpr std::uint64_t ocspMethod = 1 << 0;
  static constexpr std::uint64_t crlMethod = 1 << 1;
  static constexpr std::uint64_t preferCRL = 1 << 2;
  static constexpr std::uint64_t requirePositiveResponse = 1 << 3;
  static constexpr std::uint64_t networkAccessDisabled = 1 << 4;
  static constexpr std::uint64_t useAnyAvailableMethod = ocspMethod | crlMethod;

  bool contains(std::uint64_t member) const { return (rawValue & member) == member; }
  bool operator==(const RevocationTrustEvaluatorOptions&) const = default;
};

}  // namespace pneumatic
