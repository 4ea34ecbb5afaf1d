// A plain libcurl client for the fixtures' tests: the peers are checked with a
// client that does not depend on anything of ours.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pexamo::test {

struct CurlRequest {
  std::string url;
  std::string method = "GET";  // "HEAD" sends no body and reads none
  std::vector<std::string> headers;
  std::string body;      // sent when non-empty or when chunked
  bool chunked = false;  // send the body with Transfer-Encoding: chunked
  std::string caFile;    // empty: the system's trust store
  std::string clientCertificate;
  std::string clientKey;
  // Called with the bytes received so far; returning false aborts the transfer.
  std::function<bool(const std::string& received)> onData;
};

struct CurlResponse {
  CURLcode code = CURLE_OK;
  std::string error;
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string body;
};

CurlResponse perform(const CurlRequest& request);

}  // namespace pexamo::test
