// Internal: libcurl's result codes mapped onto the platform's URL-error codes.
#pragma once

#include "platform/urlsession/url_error_codes.h"

namespace platform::detail {

URLErrorCode urlErrorCodeForCurl(int curlCode);

}  // namespace platform::detail
