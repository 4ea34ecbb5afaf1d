/*
 * Maps the account API's answers to structs and back, and turns token lifetimes into the expiry
 * dates of a Session. A reply passes through accountAPIDecoder, then a decode method, then
 * makeSession for a backend session. The decode methods look members up in camel case, so they
 * rely on that decoder's key conversion to find snake-case ones.
 */
#include "auth/wire_models.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace varnel::auth {
namespace {
namespace coding = platform::coding;

// Keys as the decoder sees them after snake-case conversion.
const coding::CodingKey kCode("code");
const coding::CodingKey kAccessToken("accessToken");
const coding::CodingKey kAccessTokenTtl("accessTokenTtl");
const coding::CodingKey kRefreshToken("refreshToken");
const coding::CodingKey kRefreshTokenTtl("refreshTokenTtl");

// The bounds come before the cast because converting a double too large for the clock's integer
// count is undefined. A century is 3,155,760,000 seconds, so a lifetime of 1e12 is cut to that.
// NaN and the infinities become 0, giving an expiry of now, which counts as already run out. A
// negative lifetime gives a date in the past.
coding::Date after(coding::Date now, double seconds) {
  constexpr double kCentury = 100.0 * 365.25 * 24 * 3600;
  const double bounded = std::isfinite(seconds) ? std::clamp(seconds, -kCentury, kCentury) : 0.0;
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::duration<double>(bounded));
}

}  // namespace

AuthCodeResponse AuthCodeResponse::decode(coding::Decoder& decoder) {
  auto container = decoder.container();
  return {container.decode<std::string>(kCode)};
}

void AuthCodeResponse::encode(coding::Encoder& encoder) const {
  auto container = encoder.container();
  container.encode(code, kCode);
}

BackendSessionResponse BackendSessionResponse::decode(coding::Decoder& decoder) {
  auto container = decoder.container();
  BackendSessionResponse response;
  response.accessToken = container.decode<std::string>(kAccessToken);
  response.accessTokenTtl = container.decode<double>(kAccessTokenTtl);
  response.refreshToken = container.decode<std::string>(kRefreshToken);
  response.refreshTokenTtl = container.decode<double>(kRefreshTokenTtl);
  return response;
}

void BackendSessionResponse::encode(coding::Encoder& encoder) const {
  auto container = encoder.container();
  container.encode(accessToken, kAccessToken);
  container.encode(accessTokenTtl, kAccessTokenTtl);
  container.encode(refreshToken, kRefreshToken);
  container.encode(refreshTokenTtl, kRefreshTokenTtl);
}

// Lifetimes count from this call, not from when the server issued the tokens, so calling it late
// pushes both expiries back. With a lifetime of 3600, a call at 12:00 gives 13:00.
Session BackendSessionResponse::makeSession() const {
  Session session;
  session.sessionToken = accessToken;
  session.sessionTokenExpirationDate = after(std::chrono::system_clock::now(), accessTokenTtl);
  session.refreshToken = refreshToken;
  session.refreshTokenExpirationDate = after(std::chrono::system_clock::now(), refreshTokenTtl);
  return session;
}

coding::JSONDecoder accountAPIDecoder() {
  coding::JSONDecoder decoder;
  decoder.keyDecodingStrategy = coding::JSONDecoder::KeyDecodingStrategy::convertFromSnakeCase();
  // This affects only payload fields of a date type; the lifetimes above are plain doubles and
  // stay in seconds.
  decoder.dateDecodingStrategy = coding::JSONDecoder::DateDecodingStrategy::secondsSince1970();
  return decoder;
}

}  // namespace varnel::auth
