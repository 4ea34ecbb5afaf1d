// libcurl opens a connection's socket without close-on-exec, so a program
// that a host thread runs while a transfer is open would inherit it (and
// keep the connection alive behind the library's back). The socket-opening
// hook here opens every connection close-on-exec instead; everything else
// about the socket is left to libcurl.
#pragma once

typedef void CURL;

namespace platform {

// Sets the hook on `handle`. It survives reuse of the handle but not
// curl_easy_reset.
void openSocketsCloseOnExec(CURL* handle);

}  // namespace platform
