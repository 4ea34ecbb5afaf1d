// Values of any codable type behind one non-template interface, so that the
// storages can be virtual classes while their callers keep their types.
//
// AnyCodable holds an immutable value of some type together with how to
// encode it; CodableType says how to decode one type. Both are cheap to copy
// and may cross threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "platform/coding/codable.h"

namespace varnel::auth {

class AnyCodable final {
 public:
  template <class T>
  static AnyCodable make(T value) {
    return AnyCodable(std::make_shared<const T>(std::move(value)), typeid(T),
                      [](const void* object, platform::coding::Encoder& encoder) {
                        platform::coding::encodeValue(*static_cast<const T*>(object), encoder);
                      });
  }

  // The value, when it is of type T; nullptr otherwise.
  template <class T>
  const T* get() const noexcept {
    return type_ == std::type_index(typeid(T)) ? static_cast<const T*>(object_.get()) : nullptr;
  }

  // Makes AnyCodable itself encodable: it encodes the value it holds.
  void encode(platform::coding::Encoder& encoder) const { encode_(object_.get(), encoder); }

 private:
  using EncodeFunction = void (*)(const void*, platform::coding::Encoder&);
  AnyCodable(std::shared_ptr<const void> object, const std::type_info& type, EncodeFunction encode)
      : object_(std::move(object)), type_(type), encode_(encode) {}

  std::shared_ptr<const void> object_;
  std::type_index type_;
  EncodeFunction encode_;
};

// How to decode a value of one type into an AnyCodable.
struct CodableType {
  std::function<AnyCodable(platform::coding::Decoder&)> decode;

  template <class T>
  static CodableType of() {
    return {[](platform::coding::Decoder& decoder) {
      return AnyCodable::make(platform::coding::decodeValue<T>(decoder));
    }};
  }
};

}  // namespace varnel::auth
