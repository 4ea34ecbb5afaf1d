#include "platform/urlsession/content_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace platform::detail {
namespace {

// One coding. Decodes from the input it was last given into the caller's
// buffer.
class Codec {
 public:
  enum class Step { progressed, needInput, end, error };
  virtual ~Codec() = default;
  virtual void setInput(const std::uint8_t* data, std::size_t length) = 0;
  virtual std::size_t availableInput() const = 0;
  virtual Step run(std::uint8_t* out, std::size_t capacity, std::size_t* written) = 0;
  virtual std::string_view errorText() const = 0;
};

class ZlibCodec final : public Codec {
 public:
  // gzip: the gzip wrapper only. deflate: the zlib wrapper the coding is
  // defined with, or, as some servers send it, raw deflate data.
  explicit ZlibCodec(bool gzip) : guessing_(!gzip) { start(gzip ? 15 + 16 : 15); }
  ~ZlibCodec() override { inflateEnd(&stream_); }
  ZlibCodec(const ZlibCodec&) = delete;
  ZlibCodec& operator=(const ZlibCodec&) = delete;

  void setInput(const std::uint8_t* data, std::size_t length) override {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(length);
  }
  std::size_t availableInput() const override { return ended_ ? 0 : stream_.avail_in; }

  Step run(std::uint8_t* out, std::size_t capacity, std::size_t* written) override {
    *written = 0;
    if (failed_) return Step::error;
    if (ended_) return Step::end;
    // Even without new input inflate may have more to give: a run it could
    // not finish writing into a full buffer, and after it the end of the data.
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(capacity);
    const Bytef* const before = stream_.next_in;
    int rc = inflate(&stream_, Z_NO_FLUSH);
    if (guessing_) rc = guess(rc, before, capacity);
    *written = capacity - stream_.avail_out;
    switch (rc) {
      case Z_STREAM_END:
        ended_ = true;
        stream_.avail_in = 0;
        return *written > 0 ? Step::progressed : Step::end;
      case Z_OK:
        return Step::progressed;
      case Z_BUF_ERROR:
        return *written > 0 ? Step::progressed : Step::needInput;
      default:
        // What came before the damage goes out first, as it would have had
        // the damaged bytes come in a later piece.
        failed_ = true;
        if (error_.empty()) error_ = stream_.msg ? stream_.msg : "the compressed data is damaged";
        return *written > 0 ? Step::progressed : Step::error;
    }
  }
  std::string_view errorText() const override { return error_; }

 private:
  // A deflate body is read as zlib data until it has yielded output. If it
  // fails before, the bytes read so far (kept for this) and the rest are read
  // again as raw deflate data. A zlib header is two bytes (six with a
  // dictionary's id), and raw data taken for one fails within a few more; a
  // body that goes on longer without output is read as zlib data only.
  static constexpr std::size_t kGuessBytes = 128;
  // Read again, the kept bytes fit in one slice: every length and distance
  // code takes two bits or more and stands for 258 bytes or fewer.
  static_assert(kGuessBytes * 8 / 2 * 258 < ContentDecoder::kSliceSize);

  int guess(int rc, const Bytef* before, std::size_t capacity) {
    const auto consumed = static_cast<std::size_t>(stream_.next_in - before);
    if (stream_.total_out > 0 || kept_.size() + consumed > kGuessBytes) {
      guessing_ = false;
      std::string().swap(kept_);
      return rc;
    }
    kept_.append(reinterpret_cast<const char*>(before), consumed);
    if (rc != Z_DATA_ERROR && rc != Z_NEED_DICT) return rc;
    guessing_ = false;
    Bytef* const rest = stream_.next_in;
    const uInt restLength = stream_.avail_in;
    Bytef* const out = stream_.next_out;
    inflateEnd(&stream_);
    start(-15);
    if (failed_) return Z_MEM_ERROR;
    stream_.next_in = reinterpret_cast<Bytef*>(kept_.data());
    stream_.avail_in = static_cast<uInt>(kept_.size());
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(capacity);
    rc = inflate(&stream_, Z_NO_FLUSH);
    const bool keptRead = stream_.avail_in == 0;
    // From here on the input is the caller's again, whatever the outcome.
    stream_.next_in = rest;
    stream_.avail_in = restLength;
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      if (!keptRead) return Z_DATA_ERROR;  // cannot be, as said above
      if (restLength > 0) rc = inflate(&stream_, Z_NO_FLUSH);
    }
    std::string().swap(kept_);
    return rc;
  }

  void start(int windowBits) {
    stream_ = z_stream{};
    if (inflateInit2(&stream_, windowBits) != Z_OK) {
      failed_ = true;
      error_ = "the decompressor could not start";
    }
  }

  z_stream stream_{};
  bool guessing_;
  bool ended_ = false;
  bool failed_ = false;
  std::string kept_;  // what a deflate body gave before it could be told zlib or raw
  std::string error_;
};

class BrotliCodec final : public Codec {
 public:
  BrotliCodec() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliCodec() override {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }
  BrotliCodec(const BrotliCodec&) = delete;
  BrotliCodec& operator=(const BrotliCodec&) = delete;

  void setInput(const std::uint8_t* data, std::size_t length) override {
    input_ = data;
    inputLength_ = length;
  }
  std::size_t availableInput() const override { return ended_ ? 0 : inputLength_; }

  Step run(std::uint8_t* out, std::size_t capacity, std::size_t* written) override {
    *written = 0;
    if (!state_) {
      error_ = "the decompressor could not start";
      return Step::error;
    }
    if (failed_) return Step::error;
    if (ended_) return Step::end;
    std::size_t availableOut = capacity;
    std::uint8_t* nextOut = out;
    const auto result = BrotliDecoderDecompressStream(state_, &inputLength_, &input_, &availableOut,
                                                      &nextOut, nullptr);
    *written = capacity - availableOut;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        ended_ = true;
        inputLength_ = 0;
        return *written > 0 ? Step::progressed : Step::end;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        return Step::progressed;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return *written > 0 ? Step::progressed : Step::needInput;
      case BROTLI_DECODER_RESULT_ERROR:
        break;
    }
    // As for zlib data: what came before the damage goes out first.
    failed_ = true;
    error_ = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_));
    return *written > 0 ? Step::progressed : Step::error;
  }
  std::string_view errorText() const override { return error_; }

 private:
  BrotliDecoderState* state_;
  const std::uint8_t* input_ = nullptr;
  std::size_t inputLength_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  std::string error_;
};

// The codings of one body, outermost (applied last) first. Each inner coding
// reads the slices its outer neighbour produces.
class CodingChain final : public ContentDecoder {
 public:
  explicit CodingChain(std::vector<std::unique_ptr<Codec>> codecs) : codecs_(std::move(codecs)) {
    buffers_.resize(codecs_.size());
    for (auto& buffer : buffers_) buffer.resize(kSliceSize);
  }

  void feed(std::span<const std::uint8_t> input) override {
    codecs_.front()->setInput(input.data(), input.size());
  }

  Status next(std::span<const std::uint8_t>* slice) override {
    std::size_t written = 0;
    const Status status = pull(codecs_.size() - 1, buffers_.back().data(), &written);
    *slice = status == Status::output
                 ? std::span<const std::uint8_t>(buffers_.back().data(), written)
                 : std::span<const std::uint8_t>();
    return status;
  }

  std::size_t unconsumedInput() const override { return codecs_.front()->availableInput(); }
  std::string_view errorText() const override { return error_; }

 private:
  Status pull(std::size_t index, std::uint8_t* out, std::size_t* written) {
    Codec& codec = *codecs_[index];
    for (;;) {
      switch (codec.run(out, kSliceSize, written)) {
        case Codec::Step::progressed:
          if (*written > 0) return Status::output;
          continue;
        case Codec::Step::end:
          return Status::end;
        case Codec::Step::error:
          error_ = std::string(codec.errorText());
          return Status::error;
        case Codec::Step::needInput:
          break;
      }
      if (index == 0) return Status::needInput;
      std::size_t produced = 0;
      const Status inner = pull(index - 1, buffers_[index - 1].data(), &produced);
      if (inner != Status::output) return inner;
      codec.setInput(buffers_[index - 1].data(), produced);
    }
  }

  std::vector<std::unique_ptr<Codec>> codecs_;
  std::vector<std::vector<std::uint8_t>> buffers_;  // the last one holds what next() hands out
  std::string error_;
};

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// More codings than any real server stacks would only cost memory.
constexpr std::size_t kMaximumCodings = 5;

}  // namespace

std::unique_ptr<ContentDecoder> ContentDecoder::forContentEncoding(std::string_view value) {
  std::vector<std::unique_ptr<Codec>> applied;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string name = lowered(trimmed(value.substr(0, comma)));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (name.empty() || name == "identity") continue;
    if (name == "gzip" || name == "x-gzip") {
      applied.push_back(std::make_unique<ZlibCodec>(true));
    } else if (name == "deflate") {
      applied.push_back(std::make_unique<ZlibCodec>(false));
    } else if (name == "br") {
      applied.push_back(std::make_unique<BrotliCodec>());
    } else {
      return nullptr;
    }
    if (applied.size() > kMaximumCodings) return nullptr;
  }
  if (applied.empty()) return nullptr;
  std::reverse(applied.begin(), applied.end());
  return std::make_unique<CodingChain>(std::move(applied));
}

}  // namespace platform::detail
