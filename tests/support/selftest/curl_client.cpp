/*
 * Runs one HTTP request on a new libcurl handle and hands back whatever arrived as a plain value.
 * perform() sets the options and then blocks in curl_easy_perform(), which calls the three
 * callbacks below on the same thread. They share one Transfer, given to curl as the user pointer,
 * and through it fill the response and take the upload from the request.
 */
#include "tests/support/selftest/curl_client.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pexamo::test {
namespace {

// Holds references, so the request and the response must outlive the transfer; sent counts the
// body bytes already handed to curl.
struct Transfer {
  const CurlRequest& request;
  CurlResponse& response;
  std::size_t sent = 0;
};

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.response.body.append(data, size * count);
  // The piece is appended first, so a caller that stops still finds it in the body. Returning 0
  // for data that was not empty makes curl end with CURLE_WRITE_ERROR.
  if (transfer.request.onData && !transfer.request.onData(transfer.response.body)) return 0;
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string line(data, size * count);
  // A line without a colon, such as HTTP/1.1 200 OK, is passed over. Only the first colon splits,
  // so a URL in a value stays whole.
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    transfer.response.headers[name] =
        first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  }
  return size * count;
}

// Hands the body out in small pieces, so a chunked upload really has many chunks.
std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string& body = transfer.request.body;
  // Becomes 0 once the whole body is sent, which tells curl that the upload is over.
  const std::size_t n = std::min({size * count, body.size() - transfer.sent, std::size_t{7000}});
  std::memcpy(buffer, body.data() + transfer.sent, n);
  transfer.sent += n;
  return n;
}

}  // namespace

CurlResponse perform(const CurlRequest& request) {
  CurlResponse response;
  Transfer transfer{request, response};
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(),
                                                                 curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  const auto addHeader = [&](const std::string& header) {
    // release() comes first, since reset() would otherwise free the very list that
    // curl_slist_append() extended.
    headers.reset(curl_slist_append(headers.release(), header.c_str()));
  };
  for (const auto& header : request.headers) addHeader(header);
  char error[CURL_ERROR_SIZE] = {};
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty() || request.chunked) {
    // CURLOPT_UPLOAD alone would send PUT; the custom request changes only the method's name.
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
    if (request.chunked) {
      addHeader("Transfer-Encoding: chunked");
    } else {
      curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }
  if (!request.caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, request.caFile.c_str());
  if (!request.clientCertificate.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSLCERT, request.clientCertificate.c_str());
    curl_easy_setopt(handle, CURLOPT_SSLKEY, request.clientKey.c_str());
  }
  // Set after the branch above, whose header may be the first in a list that was null until then.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  response.code = curl_easy_perform(handle);
  // A success gets a text too: the buffer stays empty and curl_easy_strerror() fills in.
  response.error = error[0] != '\0' ? error : curl_easy_strerror(response.code);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace pexamo::test
