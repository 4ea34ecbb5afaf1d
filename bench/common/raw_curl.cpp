/*
 * Performs the same GET repeatedly on one easy handle, which lets libcurl keep its connection
 * between iterations, while the write callback totals the body bytes.
 */
#include "bench/common/raw_curl.h"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

namespace pexamo::bench {
namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void* counter) {
  *static_cast<std::size_t*>(counter) += size * count;
  // Returning less than was delivered would make libcurl abort the transfer with a write error.
  return size * count;
}

}  // namespace

void rawCurlGet(benchmark::State& state, const std::string& url) {
  CURL* curl = curl_easy_init();
  std::size_t bytes = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  for (auto _ : state) {
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("a request failed");
  }
  // The counter is never reset between iterations, so this is the whole run's total.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  curl_easy_cleanup(curl);
}

}  // namespace pexamo::bench
