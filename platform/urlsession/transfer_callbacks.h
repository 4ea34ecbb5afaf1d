// Internal: the libcurl options every hop gets, and the callbacks that route
// libcurl's calls to the transfer.
#pragma once

#include <string>

typedef void CURL;

namespace platform::detail {

class Transfer;

// Redirect following and libcurl's own TLS checks off (the session decides
// both), content decoding on, the TLS session cache off, no signals.
void setCommonOptions(CURL* handle, Transfer* transfer, const std::string& url, double idleSeconds,
                      char* errorBuffer);

}  // namespace platform::detail
