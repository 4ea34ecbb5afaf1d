// Waiting for connectivity: a hop that finds no route to its host either
// fails as "not connected" or, when the session's configuration waits for
// connectivity, tells the delegate once and is tried again until the
// resource timeout ends the task.
#include <curl/curl.h>

#include <cerrno>

#include "platform/urlsession/transfer.h"

namespace platform::detail {
namespace {

// How often a waiting task tries its host again.
constexpr auto kRetryInterval = std::chrono::milliseconds(500);

bool isNoRoute(long osErrno) {
  return osErrno == ENETUNREACH || osErrno == ENETDOWN;
}

}  // namespace

bool Transfer::handleNoRoute(int curlResult) {
  if (curlResult != CURLE_COULDNT_CONNECT || !hop_ || !hop_->handle) return false;
  long osErrno = 0;
  curl_easy_getinfo(static_cast<CURL*>(hop_->handle), CURLINFO_OS_ERRNO, &osErrno);
  if (!isNoRoute(osErrno)) return false;
  if (!engine_.configuration().waitsForConnectivity) {
    fail(URLErrorCode::notConnectedToInternet, "no route to the host");
    return true;
  }
  // The attempt that found no route is no transaction of the task.
  if (hop_->recorded && !transactions_.empty()) transactions_.pop_back();
  connectivityRetryAt_ = Clock::now() + kRetryInterval;
  if (!reportedWaiting_) {
    reportedWaiting_ = true;
    auto task = task_;
    post([task](URLSession& session, URLSessionDelegate* delegate) {
      if (delegate) delegate->taskIsWaitingForConnectivity(session, *task);
    });
  }
  return true;
}

bool Transfer::retryAfterWaiting(Clock::time_point now) {
  if (!connectivityRetryAt_ || suspended_ || now < *connectivityRetryAt_ || !hop_) return false;
  connectivityRetryAt_.reset();
  startHop(hop_->request);
  return true;
}

}  // namespace platform::detail
