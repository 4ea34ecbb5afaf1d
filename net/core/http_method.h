// An HTTP method: its text, sent as given (no upper-casing, no check).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pneumatic {

// Comparison and ordering work on the exact bytes, so "get" and "GET" are two different methods.
struct HTTPMethod {
  std::string rawValue;

  HTTPMethod() = default;
  // Explicit, so that a plain string does not silently turn into a method.
  explicit HTTPMethod(std::string raw) : rawValue(std::move(raw)) {}

  // Declared here and defined below, because the struct is still incomplete inside its own body
  // and cannot hold constants of its own type yet.
  static const HTTPMethod connect;
  static const HTTPMethod delete_;  // DELETE ("delete" is a C++ keyword)
  static const HTTPMethod get;
  static const HTTPMethod head;
  static const HTTPMethod options;
  static const HTTPMethod patch;
  static const HTTPMethod post;
  static const HTTPMethod put;
  static const HTTPMethod query;
  static const HTTPMethod trace;

  bool operator==(const HTTPMethod&) const = default;
  auto operator<=>(const HTTPMethod&) const = default;
};

// Being inline, these definitions may be included in many source files and still name one object
// per program.
inline const HTTPMethod HTTPMethod::connect{"CONNECT"};
inline const HTTPMethod HTTPMethod::delete_{"DELETE"};
inline const HTTPMethod HTTPMethod::get{"GET"};
inline const HTTPMethod HTTPMethod::head{"HEAD"};
inline const HTTPMethod HTTPMethod::options{"OPTIONS"};
inline const HTTPMethod HTTPMethod::patch{"PATCH"};
inline const HTTPMethod HTTPMethod::post{"POST"};
inline const HTTPMethod HTTPMethod::put{"PUT"};
inline const HTTPMethod HTTPMethod::query{"QUERY"};
inline const HTTPMethod HTTPMethod::trace{"TRACE"};

}  // namespace pneumatic

template <>
struct std::hash<pneumatic::HTTPMethod> {
  // Hashes the one field that equality compares, so equal methods get equal hashes.
  std::size_t operator()(const pneumatic::HTTPMethod& method) const noexcept {
    return std::hash<std::string>{}(method.rawValue);
  }
};
