/*
 * Turns a redirect response into the next request, a copy of the current one with a new URL and
 * possibly fewer fields, into an error for a step from https to http, or into an untouched
 * proposal when there is nothing to follow.
 */
#include "platform/urlsession/redirects.h"

namespace platform::detail {

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectProposal proposeRedirect(const URLRequest& current, const HTTPURLResponse& response) {
  RedirectProposal out;
  if (!isRedirectStatus(response.statusCode()) || !current.url) return out;
  const auto location = response.value("Location");
  if (!location || location->empty()) return out;
  auto target = current.url->resolving(*location);
  if (!target) return out;
  const std::string scheme = target->scheme();
  if (scheme != "http" && scheme != "https") return out;
  if (current.url->scheme() == "https" && scheme == "http") {
    out.error = URLErrorCode::appTransportSecurityRequiresSecureConnection;
    return out;
  }
  // A fragment of the original URL survives a redirect without one.
  if (!target->fragment() && current.url->fragment()) {
    // If the joined text does not parse, the target stays as resolved, without the fragment.
    if (auto withFragment = URL::parse(target->absoluteString() + "#" + *current.url->fragment())) {
      target = withFragment;
    }
  }

  URLRequest next = current;
  next.url = *target;
  const int status = response.statusCode();
  // A POST answered with 302 goes on as a GET without its body; 307 and 308 keep both, and a HEAD
  // stays a HEAD even after 303.
  const bool toGet = (status == 303 && current.httpMethod != "HEAD") ||
                     ((status == 301 || status == 302) && current.httpMethod == "POST");
  if (toGet) {
    next.httpMethod = "GET";
    next.httpBody.reset();
    for (const char* field :
         {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"}) {
      next.allHTTPHeaderFields.remove(field);
    }
  }
  // Compared with the current hop, so fields dropped at one change of origin stay dropped on later
  // hops built from this request.
  if (!current.url->isSameOrigin(*target)) {
    for (const char* field : {"Authorization", "Proxy-Authorization", "Cookie", "Host"}) {
      next.allHTTPHeaderFields.remove(field);
    }
  }
  out.request = std::move(next);
  return out;
}

}  // namespace platform::detail
