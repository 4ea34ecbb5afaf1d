// The decoding half of the structured-encoding interface.
//
// A value decodes itself from a Decoder by asking it for one container, as in
// encoder.h. Back ends implement the abstract *Backend classes; callers use the
// value classes, whose templates route built-in types to the back end's
// primitives and any other type to its Coding<T>. Failures are DecodingError
// values carrying the coding path. One thread per decoding call.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/coding/encoder.h"

namespace platform::coding {

class Decoder;
class KeyedDecodingContainer;
class UnkeyedDecodingContainer;
class SingleValueDecodingContainer;

template <class T>
T decodeValue(Decoder& decoder);

// A readable name of a type for error texts.
template <class T>
std::string typeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return "Bool";
  else if constexpr (std::is_same_v<U, std::string>)
    return "String";
  else if constexpr (std::is_same_v<U, std::int8_t>)
    return "Int8";
  else if constexpr (std::is_same_v<U, std::int16_t>)
    return "Int16";
  else if constexpr (std::is_same_v<U, std::int32_t>)
    return "Int32";
  else if constexpr (std::is_same_v<U, std::int64_t>)
    return "Int64";
  else if constexpr (std::is_same_v<U, std::uint8_t>)
    return "UInt8";
  else if constexpr (std::is_same_v<U, std::uint16_t>)
    return "UInt16";
  else if constexpr (std::is_same_v<U, std::uint32_t>)
    return "UInt32";
  else if constexpr (std::is_same_v<U, std::uint64_t>)
    return "UInt64";
  else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>)
    return "Int";
  else if constexpr (std::is_integral_v<U>)
    return "UInt";
  else if constexpr (std::is_same_v<U, float>)
    return "Float";
  else if constexpr (std::is_floating_point_v<U>)
    return "Double";
  else if constexpr (std::is_same_v<U, Date>)
    return "Date";
  else if constexpr (std::is_same_v<U, Data>)
    return "Data";
  else if constexpr (requires { Coding<U>::typeName(); })
    return Coding<U>::typeName();
  else
    return "value";
}

// What a back end reads from one slot. Integer reads get the target's range
// and name, so that an out-of-range number is reported as corrupted data.
class ValueSource {
 public:
  virtual ~ValueSource() = default;
  // True when the slot holds nil (or, for a keyed slot, an explicit null).
  virtual bool decodeNil() = 0;
  virtual bool decodeBool() = 0;
  virtual std::string decodeString() = 0;
  virtual std::int64_t decodeInt(std::int64_t min, std::int64_t max, const std::string& name) = 0;
  virtual std::uint64_t decodeUInt(std::uint64_t max, const std::string& name) = 0;
  virtual double decodeDouble() = 0;
  virtual float decodeFloat() = 0;
  virtual Date decodeDate() = 0;
  virtual Data decodeData() = 0;
  // A decoder over the slot's value, for any other type.
  virtual std::unique_ptr<Decoder> decoder(const std::string& typeName) = 0;
};

namespace detail {
template <class T>
T take(ValueSource& source) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return source.decodeBool();
  } else if constexpr (Integer<U> && std::is_signed_v<U>) {
    return static_cast<U>(source.decodeInt(std::numeric_limits<U>::min(),
                                           std::numeric_limits<U>::max(), typeName<U>()));
  } else if constexpr (Integer<U>) {
    return static_cast<U>(source.decodeUInt(std::numeric_limits<U>::max(), typeName<U>()));
  } else if constexpr (std::is_same_v<U, float>) {
    return source.decodeFloat();
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<U>(source.decodeDouble());
  } else if constexpr (std::is_same_v<U, std::string>) {
    return source.decodeString();
  } else if constexpr (std::is_same_v<U, Date>) {
    return source.decodeDate();
  } else if constexpr (std::is_same_v<U, Data>) {
    return source.decodeData();
  } else if constexpr (IsOptional<U>::value) {
    if (source.decodeNil()) return U();
    return U(take<typename U::value_type>(source));
  } else {
    auto nested = source.decoder(typeName<U>());
    return decodeValue<U>(*nested);
  }
}
}  // namespace detail

class KeyedDecodingBackend {
 public:
  virtual ~KeyedDecodingBackend() = default;
  virtual const CodingPath& codingPath() const = 0;
  // The keys present, as the caller's keys (after any key conversion).
  virtual std::vector<CodingKey> allKeys() const = 0;
  virtual bool contains(const CodingKey& key) const = 0;
  // The value under `key`; throws keyNotFound when it is missing.
  virtual ValueSource& slot(const CodingKey& key) = 0;
  virtual KeyedDecodingContainer nestedContainer(const CodingKey& key) = 0;
  virtual UnkeyedDecodingContainer nestedUnkeyedContainer(const CodingKey& key) = 0;
  virtual std::unique_ptr<Decoder> superDecoder() = 0;
  virtual std::unique_ptr<Decoder> superDecoder(const CodingKey& key) = 0;
};

class UnkeyedDecodingBackend {
 public:
  virtual ~UnkeyedDecodingBackend() = default;
  virtual const CodingPath& codingPath() const = 0;
  virtual std::optional<std::size_t> count() const = 0;
  virtual bool isAtEnd() const = 0;
  virtual std::size_t currentIndex() const = 0;
  // The next element; throws valueNotFound at the end. A successful read
  // advances; decodeNil() advances only when the element is nil.
  virtual ValueSource& next(const std::string& typeName) = 0;
  virtual void advance() = 0;
  virtual KeyedDecodingContainer nestedContainer() = 0;
  virtual UnkeyedDecodingContainer nestedUnkeyedContainer() = 0;
  virtual std::unique_ptr<Decoder> superDecoder() = 0;
};

class SingleValueDecodingBackend : public ValueSource {
 public:
  virtual const CodingPath& codingPath() const = 0;
};

class KeyedDecodingContainer final {
 public:
  explicit KeyedDecodingContainer(std::unique_ptr<KeyedDecodingBackend> backend)
      : backend_(std::move(backend)) {}

  const CodingPath& codingPath() const { return backend_->codingPath(); }
  std::vector<CodingKey> allKeys() const { return backend_->allKeys(); }
  bool contains(const CodingKey& key) const { return backend_->contains(key); }

  // A missing key is keyNotFound; for std::optional<T>, null gives nullopt.
  template <class T>
  T decode(const CodingKey& key) {
    return detail::take<T>(backend_->slot(key));
  }
  // A missing key or null gives nullopt.
  template <class T>
  std::optional<T> decodeIfPresent(const CodingKey& key) {
    if (!backend_->contains(key)) return std::nullopt;
    auto& source = backend_->slot(key);
    if (source.decodeNil()) return std::nullopt;
    return detail::take<T>(source);
  }
  bool decodeNil(const CodingKey& key) { return backend_->slot(key).decodeNil(); }

  KeyedDecodingContainer nestedContainer(const CodingKey& key);
  UnkeyedDecodingContainer nestedUnkeyedContainer(const CodingKey& key);
  std::unique_ptr<Decoder> superDecoder() { return backend_->superDecoder(); }
  std::unique_ptr<Decoder> superDecoder(const CodingKey& key) {
    return backend_->superDecoder(key);
  }

 private:
  std::unique_ptr<KeyedDecodingBackend> backend_;
};

class UnkeyedDecodingContainer final {
 public:
  explicit UnkeyedDecodingContainer(std::unique_ptr<UnkeyedDecodingBackend> backend)
      : backend_(std::move(backend)) {}

  const CodingPath& codingPath() const { return backend_->codingPath(); }
  std::optional<std::size_t> count() const { return backend_->count(); }
  bool isAtEnd() const { return backend_->isAtEnd(); }
  std::size_t currentIndex() const { return backend_->currentIndex(); }

  template <class T>
  T decode() {
    T value = detail::take<T>(backend_->next(typeName<T>()));
    backend_->advance();
    return value;
  }
  // Null (or the end) gives nullopt.
  template <class T>
  std::optional<T> decodeIfPresent() {
    if (isAtEnd() || decodeNil()) return std::nullopt;
    return decode<T>();
  }
  // True, and moves on, when the next element is nil.
  bool decodeNil() {
    if (backend_->isAtEnd()) return false;
    if (backend_->next("nil").decodeNil()) {
      backend_->advance();
      return true;
    }
    return false;
  }

  KeyedDecodingContainer nestedContainer();
  UnkeyedDecodingContainer nestedUnkeyedContainer();
  std::unique_ptr<Decoder> superDecoder() { return backend_->superDecoder(); }

 private:
  std::unique_ptr<UnkeyedDecodingBackend> backend_;
};

class SingleValueDecodingContainer final {
 public:
  explicit SingleValueDecodingContainer(std::unique_ptr<SingleValueDecodingBackend> backend)
      : backend_(std::move(backend)) {}

  const CodingPath& codingPath() const { return backend_->codingPath(); }
  bool decodeNil() { return backend_->decodeNil(); }
  template <class T>
  T decode() {
    return detail::take<T>(*backend_);
  }

 private:
  std::unique_ptr<SingleValueDecodingBackend> backend_;
};

// One decoding position. A value asks it for exactly one kind of container;
// asking for the wrong kind is a typeMismatch.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual const CodingPath& codingPath() const = 0;
  virtual const UserInfo& userInfo() const = 0;
  virtual KeyedDecodingContainer container() = 0;
  virtual UnkeyedDecodingContainer unkeyedContainer() = 0;
  virtual SingleValueDecodingContainer singleValueContainer() = 0;
};

inline KeyedDecodingContainer KeyedDecodingContainer::nestedContainer(const CodingKey& key) {
  return backend_->nestedContainer(key);
}
inline UnkeyedDecodingContainer KeyedDecodingContainer::nestedUnkeyedContainer(
    const CodingKey& key) {
  return backend_->nestedUnkeyedContainer(key);
}
inline KeyedDecodingContainer UnkeyedDecodingContainer::nestedContainer() {
  return backend_->nestedContainer();
}
inline UnkeyedDecodingContainer UnkeyedDecodingContainer::nestedUnkeyedContainer() {
  return backend_->nestedUnkeyedContainer();
}

}  // namespace platform::coding
