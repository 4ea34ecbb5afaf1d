// The account API's JSON answers: every answer that carries a value puts it
// under "data". Decoded with snake-case key conversion, so a member written
// in camel case decodes as well; every field is required and members no field
// names are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auth/session.h"
#include "platform/coding/codable.h"
#include "platform/coding/json_decoder.h"
#include "platform/foundation/result.h"

namespace varnel::auth {

template <class Payload>
struct CodableData {
  Payload data;

  static CodableData decode(platform::coding::Decoder& decoder) {
    auto container = decoder.container();
    return {container.decode<Payload>(platform::coding::CodingKey("data"))};
  }
  void encode(platform::coding::Encoder& encoder) const {
    auto container = encoder.container();
    container.encode(data, platform::coding::CodingKey("data"));
  }
};

struct AuthCodeResponse {
  std::string code;

  static AuthCodeResponse decode(platform::coding::Decoder& decoder);
  void encode(platform::coding::Encoder& encoder) const;
};

struct BackendSessionResponse {
  std::string accessToken;
  double accessTokenTtl = 0;  // seconds
  std::string refreshToken;
  double refreshTokenTtl = 0;  // seconds

  static BackendSessionResponse decode(platform::coding::Decoder& decoder);
  void encode(platform::coding::Encoder& encoder) const;

  // The stored session: each expiry is the current time plus its TTL (a TTL
  // that is not a finite number counts as 0; TTLs are kept within a century).
  Session makeSession() const;
};

// The decoder of the account API's answers: snake-case keys, dates as seconds
// since 1970.
platform::coding::JSONDecoder accountAPIDecoder();

// An answer body's payload under "data", or the decoder's error (which never
// quotes the body).
template <class Payload>
platform::Result<Payload> decodeAccountAPIReply(const std::vector<std::uint8_t>& body) {
  try {
    return platform::success(accountAPIDecoder().decode<CodableData<Payload>>(body).data);
  } catch (...) {
    return platform::failure(platform::Error::fromCurrentException());
  }
}

}  // namespace varnel::auth
