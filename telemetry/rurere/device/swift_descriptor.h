// SwiftDescriptor: type names and error descriptions as text, for messages
// that name what was thrown or passed. Stateless; any thread.
#pragma once

#include <string>
#include <typeinfo>

#include "platform/foundation/error.h"

namespace rurere {

class SwiftDescriptor final {
 public:
  // The readable name of the object's dynamic type (its static type when the
  // type has no virtual functions): "rurere::RurereFrame".
  template <class T>
  static std::string getObjectClassName(const T& object) {
    return typeName(typeid(object));
  }
  static std::string getSwiftErrorDescription(const platform::Error& error) {
    return error.description();
  }
  // The demangled name, or the mangled one when it cannot be demangled.
  static std::string typeName(const std::type_info& type);
};

}  // namespace rurere
