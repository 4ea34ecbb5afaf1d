// DeflateRequestCompressor: compresses the in-memory body of an outgoing
// request into a zlib stream (RFC 1950: the two fixed header bytes 0x78 0x5E,
// raw DEFLATE data, the Adler-32 of the uncompressed body) and marks it with
// "Content-Encoding: deflate". What happens when the request already carries
// a Content-Encoding is the caller's choice (DuplicateHeaderBehavior).
//
// A request interceptor: attach it to a session or to one request (alone or
// as one adapter of an Interceptor chain); its adapt() answers with
// compressedRequest() before it returns, on the calling thread, and it never
// asks for a retry. A plain value otherwise; copies share the
// shouldCompressBodyData closure. Its operations keep no state and may run on
// any thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "net/features/request_interceptor.h"
#include "platform/foundation/error.h"
#include "platform/foundation/result.h"
#include "platform/urlsession/url_request.h"

namespace pneumatic {

struct DeflateRequestCompressor : public RequestInterceptor {
  enum class DuplicateHeaderBehavior { error, replace, skip };

  // The request already had a Content-Encoding and the behaviour is `error`.
  class DuplicateHeaderError final : public platform::TypedError<DuplicateHeaderError> {
   public:
    std::string description() const override { return "DuplicateHeaderError"; }
  };

  using ShouldCompress = std::function<bool(const std::vector<std::uint8_t>& body)>;

  DuplicateHeaderBehavior duplicateHeaderBehavior = DuplicateHeaderBehavior::error;
  ShouldCompress shouldCompressBodyData = [](const std::vector<std::uint8_t>&) { return true; };

  DeflateRequestCompressor() = default;
  // A null closure stands for "always compress".
  DeflateRequestCompressor(DuplicateHeaderBehavior behavior, ShouldCompress shouldCompress);

  static DeflateRequestCompressor deflateCompressor() { return {}; }
  static DeflateRequestCompressor deflateCompressor(DuplicateHeaderBehavior behavior,
                                                    ShouldCompress shouldCompress) {
    return {behavior, std::move(shouldCompress)};
  }

  // What adapting `request` yields: the request unchanged (no body, the
  // closure declined, or an existing Content-Encoding under `skip`), a copy
  // with the compressed body and "Content-Encoding: deflate", or a failure
  // (DuplicateHeaderError, or the compression's error). `request` itself is
  // never changed.
  platform::Result<platform::URLRequest> compressedRequest(
      const platform::URLRequest& request) const;
  // The same for a request the caller gives up: its body is compressed in
  // place of being copied, and the result is built from it.
  platform::Result<platform::URLRequest> compressedRequest(platform::URLRequest&& request) const;

  // RequestAdapter: completes with compressedRequest(request). The session is
  // not used. Retrying keeps RequestInterceptor's default (doNotRetry).
  void adapt(platform::URLRequest request, const std::shared_ptr<Session>& session,
             AdaptCompletion completion) override;

 private:
  enum class Decision { keep, compress, fail };
  Decision decide(const platform::URLRequest& request) const;
};

// The compressor as a shared interceptor, for Session options, request
// factories and Interceptor chains: with every default, or with both settings.
std::shared_ptr<DeflateRequestCompressor> makeDeflateCompressor();
std::shared_ptr<DeflateRequestCompressor> makeDeflateCompressor(
    DeflateRequestCompressor::DuplicateHeaderBehavior behavior,
    DeflateRequestCompressor::ShouldCompress shouldCompress);

// The zlib stream of `body` as described above; fails only when zlib cannot
// compress (out of memory), with an error in "NSCocoaErrorDomain", code 5376.
platform::Result<std::vector<std::uint8_t>> deflateEncoded(std::span<const std::uint8_t> body);

// Raw DEFLATE data (RFC 1951) of `body`, appended to `out`.
platform::Result<void> appendRawDeflate(std::span<const std::uint8_t> body,
                                        std::vector<std::uint8_t>& out);

}  // namespace pneumatic
