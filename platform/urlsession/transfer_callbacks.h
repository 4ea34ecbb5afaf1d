// Internal: the libcurl options every hop gets, and the callbacks that route
// libcurl's calls to the transfer.
#pragma once

#include <string>

typedef void CURL;

namespace platform::detail {

class Transfer;

// Redirect following and libcurl's own TLS checks off (the session decides
// both), content decoding on, the TLS session cache off, no signals, sockets
// close-on-exec; and the options of setHopOptions.
void setCommonOptions(CURL* handle, Transfer* transfer, const std::string& url, double idleSeconds,
                      char* errorBuffer);
// The part of those options that differs from hop to hop: the URL, the time
// to connect, and where libcurl's calls and error text go. Enough for a
// handle whose last hop was a plain one (see TransferEngine::takeHandle).
void setHopOptions(CURL* handle, Transfer* transfer, const std::string& url, double idleSeconds,
                   char* errorBuffer);
// Progress reports (bytes sent) for a hop with a body; a hop without one
// spares libcurl the callback on every step.
void enableProgress(CURL* handle, Transfer* transfer);

}  // namespace platform::detail
