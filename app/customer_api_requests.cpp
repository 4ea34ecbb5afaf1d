/*
 * Builds the customer API's requests as plain values and maps its token reply to and from coded
 * form. Each builder joins the base URL with a fixed path and puts its token in the body, a header
 * or the path. Only the token in the path is percent-encoded here; body values go into the map as
 * they are and are left to the JSON encoder.
 */
#include "app/customer_api_requests.h"

#include "app/endpoints.h"

namespace pexamo {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

// Takes an unsigned char so that UTF-8 bytes from 0x80 up compare as positive values; they match
// no case and are encoded.
bool isPathSegmentCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

void TokenResponse::Data::encode(platform::coding::Encoder& encoder) const {
  auto container = encoder.container();
  container.encode(id, "id");
  container.encode(type, "type");
}

TokenResponse::Data TokenResponse::Data::decode(platform::coding::Decoder& decoder) {
  auto container = decoder.container();
  Data data;
  data.id = container.decode<std::string>("id");
  data.type = container.decode<std::string>("type");
  return data;
}

void TokenResponse::encode(platform::coding::Encoder& encoder) const {
  auto container = encoder.container();
  container.encode(data, "data");
}

TokenResponse TokenResponse::decode(platform::coding::Decoder& decoder) {
  auto container = decoder.container();
  // Decoding the nested record runs Data::decode, which reads both of its texts.
  return TokenResponse{container.decode<Data>("data")};
}

std::string CustomerApiRequest::jsonBody() const {
  // Without parameters the body is an empty string, not an empty JSON object.
  if (!parameters) return {};
  return platform::coding::JSONEncoder().encodeToString(*parameters);
}

CustomerApiRequest CustomerApiRequests::accessTokenExchange(std::string_view accessToken) const {
  return CustomerApiRequest{
      .method = "POST",
      .url = joinURL(baseURL_, "/v5/auth_by_access_token"),
      .parameters = std::map<std::string, std::string>{{"access_token", std::string(accessToken)}},
      .headers = {},
  };
}

CustomerApiRequest CustomerApiRequests::sessionToken(std::string_view authToken,
                                                     const SessionTokenFacts& facts) const {
  return CustomerApiRequest{
      .method = "POST",
      .url = joinURL(baseURL_, "/v5/token"),
      .parameters =
          std::map<std::string, std::string>{
              {"auth_token", std::string(authToken)},
              {"hardware_uuid", facts.hardwareUUID},
              {"host_name", facts.hostName},
              {"host_user_name", facts.hostUserName},
              {"os_locale", facts.osLocale},
              {"os_version", facts.osVersion},
          },
      .headers = {},
  };
}

CustomerApiRequest CustomerApiRequests::childSessionAuthCode(
    const std::optional<std::string>& sessionToken) const {
  return CustomerApiRequest{
      .method = "POST",
      .url = joinURL(baseURL_, "/v5/ios_auth_token"),
      .parameters = std::nullopt,
      .headers = {{"Authorization", "AuthToken " + sessionToken.value_or("")}},
  };
}

CustomerApiRequest CustomerApiRequests::revokeSessionToken(std::string_view sessionToken) const {
  return CustomerApiRequest{
      .method = "DELETE",
      .url = joinURL(baseURL_, "/v5/token/" + percentEncodePathSegment(sessionToken)),
      .parameters = std::nullopt,
      .headers = {},
  };
}

// Works byte by byte, so a multi-byte character gives one escape per byte: "é" in UTF-8 becomes
// "%C3%A9". Text must come in unencoded, since "%" is itself escaped and "%2F" would turn into
// "%252F".
std::string percentEncodePathSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Plain char may be signed; a negative value would give an index outside kHex after the shift.
    const auto c = static_cast<unsigned char>(ch);
    if (isPathSegmentCharacter(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High four bits first, then the low four: "/" is 0x2F, so indexes 2 and 15 give "2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace pexamo
