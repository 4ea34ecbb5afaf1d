/*
 * Scans each field value from left to right and turns it into offers, then picks one by scheme. A
 * name followed by '=' is a parameter of the latest offer; a name without it starts a new offer.
 * Commas separate both, so they cannot tell the two apart.
 */
#include "platform/urlsession/auth_challenge.h"

#include "platform/urlsession/http_header_fields.h"

namespace platform::detail {
namespace {

struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  void skipSpaces() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  void skipSeparators() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
  }
  std::string token() {
    const std::size_t begin = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ',' && s[i] != '=') ++i;
    return std::string(s.substr(begin, i - begin));
  }
  std::string value() {
    std::string out;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out.push_back(s[i++]);
      }
      if (i < s.size()) ++i;
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != ' ' && s[i] != '\t') out.push_back(s[i++]);
    }
    return out;
  }
};

}  // namespace

std::vector<AuthChallengeOffer> parseAuthenticateFields(const std::vector<std::string>& values) {
  std::vector<AuthChallengeOffer> offers;
  for (const auto& v : values) {
    Scanner sc{v};
    while (true) {
      sc.skipSeparators();
      if (sc.i >= sc.s.size()) break;
      const std::size_t mark = sc.i;
      std::string name = sc.token();
      // The scanner stands on a stray '='; without this step the loop would never advance.
      if (name.empty()) {
        ++sc.i;
        continue;
      }
      sc.skipSpaces();
      // A field value cannot open with a parameter, so a name at position 0 is not added to an
      // offer from an earlier value.
      if (sc.i < sc.s.size() && sc.s[sc.i] == '=' && !offers.empty() && mark != 0) {
        // An auth-param of the current challenge.
        ++sc.i;
        sc.skipSpaces();
        // A repeated parameter name keeps the last value.
        offers.back().parameters[lowercased(name)] = sc.value();
        continue;
      }
      if (sc.i < sc.s.size() && sc.s[sc.i] == '=') {
        // A parameter with no scheme before it: malformed, skip it.
        ++sc.i;
        (void)sc.value();
        continue;
      }
      // For example, Digest realm="a", Basic realm="b" gives two offers with one realm each.
      offers.push_back({lowercased(name), {}});
    }
  }
  return offers;
}

std::optional<AuthChallengeOffer> chooseAuthOffer(const std::vector<AuthChallengeOffer>& offers) {
  // Scheme order outranks list order; within one scheme the first offer wins.
  for (const char* scheme : {"digest", "basic"}) {
    for (const auto& o : offers) {
      if (o.scheme == scheme) return o;
    }
  }
  return std::nullopt;
}

}  // namespace platform::detail
