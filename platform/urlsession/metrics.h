// What a task measured: one transaction per hop (request and response, phase
// times, connection reuse, protocol) and the task's interval and redirect
// count. Plain values, built by the session and delivered once per task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_response.h"

namespace platform {

struct DateInterval {
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::duration duration{};
  std::chrono::system_clock::time_point end() const { return start + duration; }
};

struct URLSessionTaskTransactionMetrics {
  using Date = std::optional<std::chrono::system_clock::time_point>;
  enum class ResourceFetchType { unknown = 0, networkLoad = 1, serverPush = 2, localCache = 3 };

  URLRequest request;
  std::shared_ptr<const URLResponse> response;
  Date fetchStartDate;
  Date domainLookupStartDate;
  Date domainLookupEndDate;
  Date connectStartDate;
  Date secureConnectionStartDate;
  Date secureConnectionEndDate;
  Date connectEndDate;
  Date requestStartDate;
  Date requestEndDate;
  Date responseStartDate;
  Date responseEndDate;
  // "http/1.1", "h2"; none when nothing was exchanged.
  std::optional<std::string> networkProtocolName;
  bool isProxyConnection = false;
  bool isReusedConnection = false;
  ResourceFetchType resourceFetchType = ResourceFetchType::unknown;
  std::int64_t countOfRequestHeaderBytesSent = 0;
  std::int64_t countOfRequestBodyBytesSent = 0;
  std::int64_t countOfResponseHeaderBytesReceived = 0;
  std::int64_t countOfResponseBodyBytesReceived = 0;
  std::optional<std::string> remoteAddress;
  std::optional<int> remotePort;
  std::optional<std::string> localAddress;
  std::optional<int> localPort;
};

struct URLSessionTaskMetrics {
  std::vector<URLSessionTaskTransactionMetrics> transactionMetrics;
  DateInterval taskInterval;
  int redirectCount = 0;
};

}  // namespace platform
