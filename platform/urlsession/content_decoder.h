// Internal: decoding of a response body's content codings (gzip, deflate, br)
// on the transfer thread, in slices of bounded size.
//
// libcurl's own decoding turns every read into as much output as the codings
// yield, all at once; a highly compressible body then becomes hundreds of
// megabytes inside one write call, and a paused transfer must hold all of it.
// Here the caller feeds the compressed bytes and pulls the output a slice at
// a time, so it can stop between any two slices and go on later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace platform::detail {

class ContentDecoder {
 public:
  // The largest slice next() hands out.
  static constexpr std::size_t kSliceSize = 256 * 1024;

  enum class Status {
    output,     // *slice holds decoded bytes
    needInput,  // everything fed so far is decoded
    end,        // the coded body ended; anything after it is ignored
    error,      // the body is not what its codings say (what came before
                // the damage has been handed out)
  };

  // A decoder for a Content-Encoding value (codings in the order they were
  // applied), or nullptr when the body goes as it is: no coding, only
  // "identity", or a coding this layer does not know (the bytes are then
  // handed on undecoded rather than refused).
  static std::unique_ptr<ContentDecoder> forContentEncoding(std::string_view value);

  virtual ~ContentDecoder() = default;

  // The compressed bytes to decode next. They are not copied: they must stay
  // as they are until next() has returned needInput, end or error.
  virtual void feed(std::span<const std::uint8_t> input) = 0;
  // Decodes up to one slice. The slice stays valid until the next call.
  virtual Status next(std::span<const std::uint8_t>* slice) = 0;
  // Bytes fed and not yet taken in by the codec.
  virtual std::size_t unconsumedInput() const = 0;
  // Why the last error happened, for the error's description.
  virtual std::string_view errorText() const = 0;
};

}  // namespace platform::detail
