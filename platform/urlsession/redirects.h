// Internal: the next request the session proposes for a redirect response.
#pragma once

#include <optional>

#include "platform/urlsession/url_error_codes.h"
#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_response.h"

namespace platform::detail {

struct RedirectProposal {
  // None: the response is not a redirect we can follow (it is final).
  std::optional<URLRequest> request;
  // Set when following is refused for safety (https to http).
  std::optional<URLErrorCode> error;
};

bool isRedirectStatus(int status);

// 303, and 301/302 after POST, become GET without a body; 307/308 keep method
// and body. Across origins the request's Authorization, Proxy-Authorization
// and Cookie fields are dropped; a move from https to http is refused.
RedirectProposal proposeRedirect(const URLRequest& current, const HTTPURLResponse& response);

}  // namespace platform::detail
