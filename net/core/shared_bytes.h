// SharedBytes: a response body held once and shared by everything that hands
// it on (the request, its serializers, the responses given to completions),
// so a large body is never copied on its way to the caller.
//
// It is the one type in which the library hands a response's body out: the
// `data` of every DataResponse, the value of `DataRequest::response` and of
// the data serializer (`responseData`, `responseSerialized` with a
// DataResponseSerializer, `publishData`, `publishUnserialized`,
// `serializingData`, and the same on a DownloadRequest), and the body of the
// event monitor's validation and raw-response events. Code written against
// one of them compiles against every other.
//
// It reads both as an optional body (`has_value()`, `*`, `->`, `value()`,
// comparison with std::nullopt, conversion to std::optional<Bytes> as a copy)
// and as the bytes themselves (`size()`, `begin()`, `data()`, `bytes()`),
// empty when there is no body. The bytes never change once shared; a copy
// shares them.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace pneumatic {

using Bytes = std::vector<std::uint8_t>;

class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::nullopt_t) {}  // NOLINT: as an optional
  SharedBytes(Bytes bytes)        // NOLINT: as an optional
      : bytes_(std::make_shared<const Bytes>(std::move(bytes))) {}
  SharedBytes(std::optional<Bytes> bytes) {  // NOLINT: as an optional
    if (bytes) bytes_ = std::make_shared<const Bytes>(std::move(*bytes));
  }
  explicit SharedBytes(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}

  // The optional's face.
  bool has_value() const { return bytes_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const Bytes& operator*() const { return *bytes_; }
  const Bytes* operator->() const { return bytes_.get(); }
  const Bytes& value() const {
    if (!bytes_) throw std::bad_optional_access();
    return *bytes_;
  }
  Bytes value_or(Bytes fallback) const { return bytes_ ? *bytes_ : std::move(fallback); }
  // A copy the caller owns (a copy of the bytes).
  operator std::optional<Bytes>() const {  // NOLINT: for code written against an optional
    if (!bytes_) return std::nullopt;
    return *bytes_;
  }

  // The bytes' face: no body reads as no bytes. (No implicit conversion to
  // Bytes: it would let std::optional<Bytes> take "no body" for an engaged,
  // empty body.)
  const Bytes& bytes() const { return bytes_ ? *bytes_ : noBytes(); }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }
  const std::uint8_t* data() const { return bytes().data(); }
  Bytes::const_iterator begin() const { return bytes().begin(); }
  Bytes::const_iterator end() const { return bytes().end(); }
  std::uint8_t operator[](std::size_t i) const { return bytes()[i]; }

  // The storage itself, for sharing it further (and for identity checks).
  const std::shared_ptr<const Bytes>& shared() const { return bytes_; }

  friend bool operator==(const SharedBytes& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const SharedBytes& a, const Bytes& b) {
    return a.has_value() && *a.bytes_ == b;
  }
  friend bool operator==(const SharedBytes& a, const std::optional<Bytes>& b) {
    if (!a.has_value() || !b) return a.has_value() == b.has_value();
    return *a.bytes_ == *b;
  }
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
    return a.bytes_ == b.bytes_ || *a.bytes_ == *b.bytes_;
  }

 private:
  static const Bytes& noBytes() {
    static const Bytes none;
    return none;
  }

  std::shared_ptr<const Bytes> bytes_;
};

}  // namespace pneumatic
