// Session: the account library's stored sign-in state (not the HTTP library's
// session), and Credentials, the argument of the unsupported credential
// sign-in.
#pragma once

#include <string>
#include <string_view>

#include "platform/coding/codable.h"
#include "platform/coding/date.h"

namespace varnel::auth {

// The one storage key under which the session is kept.
inline constexpr std::string_view kActiveSessionKey = "com.varnel.active-session";

// A signed-in session. Stored as a JSON object with exactly the keys "t",
// "t_exp", "r" and "r_exp" (dates in the form of the coder that writes it);
// decoding requires all four. A plain value.
struct Session {
  std::string sessionToken;
  platform::coding::Date sessionTokenExpirationDate;
  std::string refreshToken;
  platform::coding::Date refreshTokenExpirationDate;

  void encode(platform::coding::Encoder& encoder) const;
  static Session decode(platform::coding::Decoder& decoder);

  bool operator==(const Session&) const = default;
};

struct Credentials {
  std::string email;
  std::string password;
};

}  // namespace varnel::auth
