/*
 * Downloads revocation data with one libcurl handle per call. Both public methods go through
 * perform(), which differs for them only in the size cap and in whether a request body is posted.
 * The body gathers in a Sink on the stack through the collect() callback, and comes back only
 * after a finished transfer with status 200. Any other outcome gives no value, with no reason
 * reported.
 */
#include "net/features/revocation_fetch.h"

#include <curl/curl.h>

#include <memory>

#include "platform/dispatch/dispatch.h"
#include "platform/urlsession/close_on_exec_sockets.h"

namespace pneumatic::revocation {
namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  std::vector<std::uint8_t> bytes;
  std::size_t limit = 0;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t length = size * count;
  // Returning fewer bytes than were offered makes libcurl fail the transfer, so an oversized body
  // is dropped whole, not truncated. A body of exactly the limit still passes.
  if (sink->bytes.size() + length > sink->limit) return 0;  // ends the transfer
  sink->bytes.insert(sink->bytes.end(), data, data + length);
  return length;
}

std::optional<std::vector<std::uint8_t>> perform(const std::string& url, const FetchLimits& limits,
                                                 std::size_t maximumSize,
                                                 const std::vector<std::uint8_t>* ocspRequest) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::nullopt;
  Sink sink;
  sink.limit = maximumSize;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  platform::openSocketsCloseOnExec(h);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count()));
  // Covers the whole transfer, connecting and redirects included, but each call starts afresh:
  // with the default limits, two silent URLs in a row can take about 20 seconds.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeout.count()));
  // Stops a body whose announced length is over the cap; collect() enforces the same cap on the
  // bytes that really arrive.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maximumSize));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Pneumatic revocation check");
  if (ocspRequest) {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/ocsp-request");
    if (list) {
      // A failed append returns null and leaves the old list intact, so the list is replaced only
      // on success and is not leaked.
      if (curl_slist* more = curl_slist_append(list, "Accept: application/ocsp-response")) {
        list = more;
      }
    }
    headers.reset(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the caller's vector must outlive the
    // transfer. The size is set explicitly because a binary body may contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, ocspRequest->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ocspRequest->size()));
  }

  CURLcode result;
  {
    // The dispatch layer may add a worker while this one waits on the network.
    const platform::dispatch::BlockingScope blocking;
    result = curl_easy_perform(h);
  }
  if (result != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::nullopt;
  // The explicit move is needed because a member of a local is not moved implicitly; without it, a
  // large CRL would be copied.
  return std::move(sink.bytes);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> CurlRevocationFetcher::get(const std::string& url) const {
  return perform(url, limits_, limits_.maximumCRLSize, nullptr);
}

std::optional<std::vector<std::uint8_t>> CurlRevocationFetcher::postOCSP(
    const std::string& url, const std::vector<std::uint8_t>& request) const {
  return perform(url, limits_, limits_.maximumOCSPSize, &request);
}

const RevocationFetcher& defaultRevocationFetcher() {
  static const CurlRevocationFetcher fetcher;
  return fetcher;
}

}  // namespace pneumatic::revocation
