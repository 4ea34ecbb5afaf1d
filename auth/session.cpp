#include "auth/session.h"

namespace varnel::auth {
namespace {
namespace coding = platform::coding;
const coding::CodingKey kSessionToken("t");
const coding::CodingKey kSessionTokenExpirationDate("t_exp");
const coding::CodingKey kRefreshToken("r");
const coding::CodingKey kRefreshTokenExpirationDate("r_exp");
}  // namespace

void Session::encode(coding::Encoder& encoder) const {
  auto container = encoder.container();
  container.encode(sessionToken, kSessionToken);
  container.encode(sessionTokenExpirationDate, kSessionTokenExpirationDate);
  container.encode(refreshToken, kRefreshToken);
  container.encode(refreshTokenExpirationDate, kRefreshTokenExpirationDate);
}

Session Session::decode(coding::Decoder& decoder) {
  auto container = decoder.container();
  Session session;
  session.sessionToken = container.decode<std::string>(kSessionToken);
  session.sessionTokenExpirationDate = container.decode<coding::Date>(kSessionTokenExpirationDate);
  session.refreshToken = container.decode<std::string>(kRefreshToken);
  session.refreshTokenExpirationDate = container.decode<coding::Date>(kRefreshTokenExpirationDate);
  return session;
}

}  // namespace varnel::auth
