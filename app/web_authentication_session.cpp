#include "app/web_authentication_session.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <map>

#include "app/error_text.h"

namespace pexamo {
namespace {

constexpr std::string_view kErrorTypeName = "pexamo.WebAuthenticationSession.Error";

}  // namespace

std::string WebAuthenticationSession::Error::description() const {
  return genericErrorDescription(kErrorTypeName, 0);
}

std::optional<std::string> WebAuthenticationSession::Error::domain() const {
  return std::string(kErrorTypeName);
}

WebAuthenticationResult handleWebAuthCallback(const std::optional<std::string>& callbackURL,
                                              const std::optional<platform::Error>& error) {
  if (error) {
    if (error->code() == kWebAuthenticationCanceledCode) {
      throw WebAuthenticationSession::Error::unknown();
    }
    error->raise();
  }
  if (!callbackURL) throw WebAuthenticationSession::Error::unknown();
  const auto parsed = boost::urls::parse_uri(*callbackURL);
  if (!parsed || !parsed->has_query()) throw WebAuthenticationSession::Error::unknown();

  std::map<std::string, std::string, std::less<>> items;
  for (const auto& param : parsed->params(boost::urls::encoding_opts(false, false, false))) {
    if (param.has_value) {
      items.insert_or_assign(param.key, param.value);
    } else {
      items.erase(param.key);
    }
  }
  const auto accessToken = items.find("access_token");
  const auto userEmail = items.find("user_email");
  if (accessToken == items.end() || userEmail == items.end()) {
    throw WebAuthenticationSession::Error::unknown();
  }
  return WebAuthenticationResult{accessToken->second, userEmail->second};
}

}  // namespace pexamo
