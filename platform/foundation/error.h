// "Any error": a shared, immutable handle to an error of any type.
//
// Typed errors (one exception type per error enumeration) derive from
// ErrorBase, usually through TypedError<Derived>, and are thrown directly.
// Error holds any of them behind a shared_ptr<const ErrorBase>, so copies are
// cheap and may cross threads freely; the error object itself never changes.
// Converting back is as<T>() / is<T>(), or raise(), which rethrows the error
// as its own typed exception.
//
// Equality (operator==) is true for the same error object, or for two errors
// that both carry a domain and a code and agree on both. Errors without a
// domain and code are equal only to themselves; compare typed errors through
// as<T>() when their payload matters.
#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Value;
class Error;

// Well-known user-information keys.
namespace ErrorKey {
inline constexpr std::string_view localizedDescription = "NSLocalizedDescription";
inline constexpr std::string_view localizedFailureReason = "NSLocalizedFailureReason";
inline constexpr std::string_view underlyingError = "NSUnderlyingError";
inline constexpr std::string_view filePath = "NSFilePath";
// The failing URL as a URL, and as its text.
inline constexpr std::string_view failingURL = "NSErrorFailingURLKey";
inline constexpr std::string_view failingURLString = "NSErrorFailingURLStringKey";
inline constexpr std::string_view downloadResumeData = "NSURLSessionDownloadTaskResumeData";
}  // namespace ErrorKey

// Well-known domains.
namespace ErrorDomain {
inline constexpr std::string_view posix = "NSPOSIXErrorDomain";
inline constexpr std::string_view cocoa = "NSCocoaErrorDomain";
inline constexpr std::string_view url = "NSURLErrorDomain";
}  // namespace ErrorDomain

// The base of every typed error. Subclasses override description() and
// whichever of the other properties they have, and implement clone() and
// raise() (TypedError does both). Instances are values: they are copied when
// thrown and when wrapped in an Error.
class ErrorBase : public std::exception {
 public:
  ErrorBase() = default;
  ErrorBase(const ErrorBase&) noexcept;
  ErrorBase& operator=(const ErrorBase&) noexcept;
  ~ErrorBase() override;

  virtual std::string description() const = 0;
  // A text for people; the description unless a subclass says otherwise.
  virtual std::string localizedDescription() const;
  virtual std::optional<std::string> domain() const;
  virtual std::optional<std::int64_t> code() const;
  // A dictionary Value; empty unless a subclass says otherwise.
  virtual Value userInfo() const;
  virtual std::optional<Error> underlyingError() const;

  // A heap copy of the dynamic type.
  virtual std::shared_ptr<const ErrorBase> clone() const = 0;
  // Throws a copy of the dynamic type.
  [[noreturn]] virtual void raise() const = 0;

  // The description, computed once per object.
  const char* what() const noexcept override;

 private:
  mutable std::mutex whatMutex_;
  mutable std::unique_ptr<std::string> what_;
};

// Implements clone() and raise() for a typed error:
//   class PNError final : public platform::TypedError<PNError> { ... };
template <class Derived, class Base = ErrorBase>
class TypedError : public Base {
 public:
  using Base::Base;

  std::shared_ptr<const ErrorBase> clone() const override {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }
  [[noreturn]] void raise() const override { throw static_cast<const Derived&>(*this); }
};

// A handle to an error object; never empty (use std::optional<Error> for "no
// error"). Thread-safe: the error it points to is immutable.
class Error final {
 public:
  // Wraps a copy of a typed error, keeping its dynamic type.
  Error(const ErrorBase& error);  // NOLINT: typed errors convert implicitly
  // Takes an existing error object; a null pointer is replaced by a generic
  // "unknown error".
  explicit Error(std::shared_ptr<const ErrorBase> error);

  // An error in the style of the platform's error objects: a domain, a code
  // and user information (a dictionary Value). A non-empty localized
  // description is stored under ErrorKey::localizedDescription.
  static Error make(std::string domain, std::int64_t code, std::string localizedDescription = {});
  static Error make(std::string domain, std::int64_t code, std::string localizedDescription,
                    Value userInfo);
  // An error in "NSPOSIXErrorDomain" for an errno value; the description is
  // strerror's unless one is given.
  static Error posix(int errnoValue, std::string localizedDescription = {});

  // Converts the exception being handled (call inside a catch block) or the
  // given one. Typed errors keep their type; other std::exceptions become an
  // error whose description is what(), and raise() rethrows the original.
  static Error fromCurrentException();
  static Error from(std::exception_ptr exception);

  std::string description() const;
  std::string localizedDescription() const;
  std::optional<std::string> domain() const;
  std::optional<std::int64_t> code() const;
  Value userInfo() const;
  std::optional<Error> underlyingError() const;

  template <class T>
  const T* as() const noexcept {
    return dynamic_cast<const T*>(error_.get());
  }
  template <class T>
  bool is() const noexcept {
    return as<T>() != nullptr;
  }
  // True when both handles point at the same error object.
  bool isIdentical(const Error& other) const noexcept { return error_ == other.error_; }

  const ErrorBase& base() const noexcept { return *error_; }
  const std::shared_ptr<const ErrorBase>& pointer() const noexcept { return error_; }

  // Throws the error as its typed exception (or the original exception).
  [[noreturn]] void raise() const;

  friend bool operator==(const Error& a, const Error& b);

 private:
  std::shared_ptr<const ErrorBase> error_;
};

std::ostream& operator<<(std::ostream& os, const Error& error);

// A domain/code/user-information error, as the platform's own error objects
// are. Its underlying error is the Error stored under ErrorKey::underlyingError.
class GenericError final : public TypedError<GenericError> {
 public:
  GenericError(std::string domain, std::int64_t code, std::string localizedDescription = {});
  GenericError(std::string domain, std::int64_t code, std::string localizedDescription,
               Value userInfo);
  GenericError(const GenericError&);
  GenericError& operator=(const GenericError&);
  ~GenericError() override;

  // "Error Domain=<domain> Code=<code> "<localized description>"" followed by
  // " UserInfo={...}" when there is user information.
  std::string description() const override;
  // The NSLocalizedDescription entry, or "The operation couldn’t be completed.
  // (<domain> error <code>.)".
  std::string localizedDescription() const override;
  std::optional<std::string> domain() const override { return domain_; }
  std::optional<std::int64_t> code() const override { return code_; }
  Value userInfo() const override;
  std::optional<Error> underlyingError() const override;

 private:
  std::string domain_;
  std::int64_t code_;
  std::unique_ptr<Value> userInfo_;  // never null; indirect because Value holds Errors
};

// A std::exception (or anything else thrown) that is not a typed error. It
// keeps the original so that raise() rethrows exactly what was caught.
class ExceptionError final : public TypedError<ExceptionError> {
 public:
  ExceptionError(std::string description, std::exception_ptr original);

  std::string description() const override { return description_; }
  [[noreturn]] void raise() const override;
  const std::exception_ptr& original() const noexcept { return original_; }

 private:
  std::string description_;
  std::exception_ptr original_;
};

}  // namespace platform

// Error's user information is a Value; most users of one want the other.
#include "platform/foundation/value.h"
