// SIGTERM as a graceful end of the session: the request to quit that a
// session logout or a service stop sends. When SIGTERM still has its
// default action (the app handles none itself), a handler notes when the
// app left, in the last-in-foreground file that the next start reads to
// close the session as exited, and lets the default action end the process;
// called by a handler installed after it (one that chains to the handler it
// replaced), it only notes the time and returns.
// An app that handles SIGTERM itself quits through its own path (and the
// tracker's terminate), so the handler is not installed over it.
//
// watch and stop are called by the session tracker on ordinary threads; the
// handler is async-signal-safe (open, write, close, raise).
#pragma once

#include <string>

namespace rurere {

void watchTerminationRequest(const std::string& lastInForegroundFilePath);
void stopWatchingTerminationRequest();

}  // namespace rurere
