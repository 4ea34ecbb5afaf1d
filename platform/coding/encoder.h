// The encoding half of the structured-encoding interface.
//
// A value encodes itself into an Encoder by asking it for one container: a
// keyed container (an object), an unkeyed container (a list) or a single-value
// container. Back ends (JSON, URL-encoded forms) implement the abstract
// *Backend classes; callers use the value classes KeyedEncodingContainer,
// UnkeyedEncodingContainer and SingleValueEncodingContainer, whose templates
// route built-in types to the back end's primitives (nil, bool, integers,
// floating point, text, dates, data) and any other type to its Coding<T>
// (see codable.h). A container stays valid while its encoder's call runs;
// encoders and containers belong to one thread for the duration of one call.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/coding/coding_key.h"
#include "platform/coding/date.h"
#include "platform/coding/errors.h"

namespace platform::coding {

// Specialise Coding<T> (static encode(const T&, Encoder&), static T decode(Decoder&))
// or give T a member `void encode(Encoder&) const` and a `static T decode(Decoder&)`.
template <class T, class Enable = void>
struct Coding;

class Encoder;
class KeyedEncodingContainer;
class UnkeyedEncodingContainer;
class SingleValueEncodingContainer;

using UserInfo = std::map<std::string, std::any>;

template <class T>
void encodeValue(const T& value, Encoder& encoder);

// A non-owning reference to a value of any encodable type.
class EncodableRef final {
 public:
  template <class T>
  explicit EncodableRef(const T& value) noexcept
      : object_(&value), encode_([](const void* object, Encoder& encoder) {
          encodeValue(*static_cast<const T*>(object), encoder);
        }) {}

  void encode(Encoder& encoder) const { encode_(object_, encoder); }

 private:
  const void* object_;
  void (*encode_)(const void*, Encoder&);
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> &&
    !std::is_same_v<std::remove_cv_t<T>, std::nullptr_t>;
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;
}  // namespace detail

// What every container of a back end can take in one slot. The keyed back end
// binds the key, the others the next position or the single slot.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  virtual void encodeNil() = 0;
  virtual void encode(bool value) = 0;
  virtual void encode(std::string_view value) = 0;
  virtual void encode(std::int64_t value) = 0;
  virtual void encode(std::uint64_t value) = 0;
  virtual void encode(double value) = 0;
  // Separate from double so that 0.1f is written as 0.1.
  virtual void encode(float value) = 0;
  virtual void encode(Date value) = 0;
  virtual void encode(const Data& value) = 0;
  // Any other type: the value encodes itself through a nested encoder.
  virtual void encode(const EncodableRef& value) = 0;
};

namespace detail {
// Routes one value to the primitive a sink offers.
template <class T>
void put(ValueSink& sink, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    sink.encode(value);
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    sink.encodeNil();
  } else if constexpr (IsOptional<U>::value) {
    if (value) {
      put(sink, *value);
    } else {
      sink.encodeNil();
    }
  } else if constexpr (Integer<U> && std::is_signed_v<U>) {
    sink.encode(static_cast<std::int64_t>(value));
  } else if constexpr (Integer<U>) {
    sink.encode(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<U, float>) {
    sink.encode(value);
  } else if constexpr (std::is_floating_point_v<U>) {
    sink.encode(static_cast<double>(value));
  } else if constexpr (StringLike<U>) {
    sink.encode(std::string_view(value));
  } else if constexpr (std::is_same_v<U, Date>) {
    sink.encode(value);
  } else if constexpr (std::is_same_v<U, Data>) {
    sink.encode(value);
  } else if constexpr (std::is_same_v<U, EncodableRef>) {
    sink.encode(value);
  } else {
    sink.encode(EncodableRef(value));
  }
}
}  // namespace detail

class KeyedEncodingBackend {
 public:
  virtual ~KeyedEncodingBackend() = default;
  virtual const CodingPath& codingPath() const = 0;
  // The sink that writes the value under `key`.
  virtual ValueSink& slot(const CodingKey& key) = 0;
  // What encodeIfPresent does with an absent value: JSON leaves the key out,
  // the form encoder writes its nil text.
  virtual void encodeAbsent(const CodingKey& key) = 0;
  virtual KeyedEncodingContainer nestedContainer(const CodingKey& key) = 0;
  virtual UnkeyedEncodingContainer nestedUnkeyedContainer(const CodingKey& key) = 0;
  // An encoder for the value under the key "super" (superEncoder()) or `key`.
  virtual std::unique_ptr<Encoder> superEncoder() = 0;
  virtual std::unique_ptr<Encoder> superEncoder(const CodingKey& key) = 0;
};

class UnkeyedEncodingBackend {
 public:
  virtual ~UnkeyedEncodingBackend() = default;
  virtual const CodingPath& codingPath() const = 0;
  virtual std::size_t count() const = 0;
  // The sink that appends the next element.
  virtual ValueSink& next() = 0;
  virtual KeyedEncodingContainer nestedContainer() = 0;
  virtual UnkeyedEncodingContainer nestedUnkeyedContainer() = 0;
  virtual std::unique_ptr<Encoder> superEncoder() = 0;
};

class SingleValueEncodingBackend : public ValueSink {
 public:
  virtual const CodingPath& codingPath() const = 0;
};

class KeyedEncodingContainer final {
 public:
  explicit KeyedEncodingContainer(std::unique_ptr<KeyedEncodingBackend> backend)
      : backend_(std::move(backend)) {}

  const CodingPath& codingPath() const { return backend_->codingPath(); }

  template <class T>
  void encode(const T& value, const CodingKey& key) {
    detail::put(backend_->slot(key), value);
  }
  void encodeNil(const CodingKey& key) { backend_->slot(key).encodeNil(); }
  // An absent value is left to the back end (see encodeAbsent).
  template <class T>
  void encodeIfPresent(const std::optional<T>& value, const CodingKey& key) {
    if (value) {
      encode(*value, key);
    } else {
      backend_->encodeAbsent(key);
    }
  }
  template <class T>
  void encodeIfPresent(const T* value, const CodingKey& key) {
    if (value) {
      encode(*value, key);
    } else {
      backend_->encodeAbsent(key);
    }
  }

  KeyedEncodingContainer nestedContainer(const CodingKey& key);
  UnkeyedEncodingContainer nestedUnkeyedContainer(const CodingKey& key);
  std::unique_ptr<Encoder> superEncoder() { return backend_->superEncoder(); }
  std::unique_ptr<Encoder> superEncoder(const CodingKey& key) {
    return backend_->superEncoder(key);
  }

 private:
  std::unique_ptr<KeyedEncodingBackend> backend_;
};

class UnkeyedEncodingContainer final {
 public:
  explicit UnkeyedEncodingContainer(std::unique_ptr<UnkeyedEncodingBackend> backend)
      : backend_(std::move(backend)) {}

  const CodingPath& codingPath() const { return backend_->codingPath(); }
  std::size_t count() const { return backend_->count(); }

  template <class T>
  void encode(const T& value) {
    detail::put(backend_->next(), value);
  }
  void encodeNil() { backend_->next().encodeNil(); }
  template <class Range>
  void encodeContents(const Range& range) {
    for (const auto& element : range) encode(element);
  }

  KeyedEncodingContainer nestedContainer();
  UnkeyedEncodingContainer nestedUnkeyedContainer();
  std::unique_ptr<Encoder> superEncoder() { return backend_->superEncoder(); }

 private:
  std::unique_ptr<UnkeyedEncodingBackend> backend_;
};

class SingleValueEncodingContainer final {
 public:
  explicit SingleValueEncodingContainer(std::unique_ptr<SingleValueEncodingBackend> backend)
      : backend_(std::move(backend)) {}

  const CodingPath& codingPath() const { return backend_->codingPath(); }

  template <class T>
  void encode(const T& value) {
    detail::put(*backend_, value);
  }
  void encodeNil() { backend_->encodeNil(); }

 private:
  std::unique_ptr<SingleValueEncodingBackend> backend_;
};

// One encoding position. A value asks it for exactly one kind of container.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual const CodingPath& codingPath() const = 0;
  virtual const UserInfo& userInfo() const = 0;
  virtual KeyedEncodingContainer container() = 0;
  virtual UnkeyedEncodingContainer unkeyedContainer() = 0;
  virtual SingleValueEncodingContainer singleValueContainer() = 0;
};

inline KeyedEncodingContainer KeyedEncodingContainer::nestedContainer(const CodingKey& key) {
  return backend_->nestedContainer(key);
}
inline UnkeyedEncodingContainer KeyedEncodingContainer::nestedUnkeyedContainer(
    const CodingKey& key) {
  return backend_->nestedUnkeyedContainer(key);
}
inline KeyedEncodingContainer UnkeyedEncodingContainer::nestedContainer() {
  return backend_->nestedContainer();
}
inline UnkeyedEncodingContainer UnkeyedEncodingContainer::nestedUnkeyedContainer() {
  return backend_->nestedUnkeyedContainer();
}

// The key superEncoder() uses.
inline const CodingKey& superKey() {
  static const CodingKey key("super");
  return key;
}

}  // namespace platform::coding
