/*
 * Gives every thrown or reported failure one common form, a handle that forwards its questions to
 * a shared error object. Exceptions enter through from(), which clones typed errors and wraps the
 * rest, and they leave through raise(), which throws the concrete type again. Errors built from a
 * domain and code keep their texts and nested errors in a dictionary, and the descriptions are
 * derived from that dictionary on request. The only state that changes behind a const call is the
 * cached what() text, guarded by a mutex in each object.
 */
#include "platform/foundation/error.h"

#include <cstring>
#include <ostream>

#include "platform/foundation/value.h"

namespace platform {

// ErrorBase -------------------------------------------------------------------

// The cached what() text belongs to one object; copies compute their own.
ErrorBase::ErrorBase(const ErrorBase&) noexcept : std::exception() {}

// Assignment changes what a derived object describes, so the cached text is dropped and the next
// what() builds a new one. Nothing is read from the other object, so only this object's mutex is
// taken.
ErrorBase& ErrorBase::operator=(const ErrorBase& other) noexcept {
  if (this != &other) {
    const std::lock_guard lock(whatMutex_);
    what_.reset();
  }
  return *this;
}

ErrorBase::~ErrorBase() = default;

std::string ErrorBase::localizedDescription() const {
  return description();
}
std::optional<std::string> ErrorBase::domain() const {
  return std::nullopt;
}
std::optional<std::int64_t> ErrorBase::code() const {
  return std::nullopt;
}
Value ErrorBase::userInfo() const {
  return Value::dictionary();
}
std::optional<Error> ErrorBase::underlyingError() const {
  return std::nullopt;
}

// The returned pointer stays valid until the object is assigned to or destroyed. The lock is held
// while description() runs, so an override of description() must not call what() on the same
// object: the mutex is not recursive.
const char* ErrorBase::what() const noexcept {
  const std::lock_guard lock(whatMutex_);
  if (!what_) {
    try {
      // Building the text can throw, for example when memory runs out, and this function is
      // noexcept. The catch turns that into a fixed literal and leaves the cache empty, so a later
      // call tries again.
      what_ = std::make_unique<std::string>(description());
    } catch (...) {
      return "error (description unavailable)";
    }
  }
  return what_->c_str();
}

// Error -----------------------------------------------------------------------

Error::Error(const ErrorBase& error) : error_(error.clone()) {}

Error::Error(std::shared_ptr<const ErrorBase> error) : error_(std::move(error)) {
  // Keeps the handle non-null, which is why the forwarding methods below dereference error_
  // without a check.
  if (!error_) error_ = std::make_shared<GenericError>(std::string(ErrorDomain::cocoa), 0);
}

Error Error::make(std::string domain, std::int64_t code, std::string localizedDescription) {
  return Error(
      std::make_shared<GenericError>(std::move(domain), code, std::move(localizedDescription)));
}

Error Error::make(std::string domain, std::int64_t code, std::string localizedDescription,
                  Value userInfo) {
  return Error(std::make_shared<GenericError>(
      std::move(domain), code, std::move(localizedDescription), std::move(userInfo)));
}

Error Error::posix(int errnoValue, std::string localizedDescription) {
  if (localizedDescription.empty()) {
    // With errnoValue ENOENT, which is 2 on Linux, the text becomes "No such file or directory"
    // and the code stays 2.
    char buffer[256] = {};
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    localizedDescription = ::strerror_r(errnoValue, buffer, sizeof buffer);
  }
  return make(std::string(ErrorDomain::posix), errnoValue, std::move(localizedDescription));
}

Error Error::fromCurrentException() {
  return from(std::current_exception());
}

Error Error::from(std::exception_ptr exception) {
  if (!exception) {
    // Without an exception there is nothing to rethrow, so the original is null and raise() throws
    // the ExceptionError itself.
    return Error(std::make_shared<ExceptionError>("no exception", nullptr));
  }
  try {
    // Rethrowing is the standard way to learn the type behind an exception_ptr. ErrorBase must be
    // caught before std::exception, its own base; otherwise typed errors would be flattened to
    // their what() text.
    std::rethrow_exception(exception);
  } catch (const ErrorBase& error) {
    // The clone keeps the dynamic type, so as<T>() still finds it after the caught object is gone.
    return Error(error.clone());
  } catch (const std::exception& other) {
    return Error(std::make_shared<ExceptionError>(other.what(), exception));
  } catch (...) {
    return Error(std::make_shared<ExceptionError>("unknown exception", exception));
  }
}

std::string Error::description() const {
  return error_->description();
}
std::string Error::localizedDescription() const {
  return error_->localizedDescription();
}
std::optional<std::string> Error::domain() const {
  return error_->domain();
}
std::optional<std::int64_t> Error::code() const {
  return error_->code();
}
Value Error::userInfo() const {
  return error_->userInfo();
}
std::optional<Error> Error::underlyingError() const {
  return error_->underlyingError();
}

void Error::raise() const {
  error_->raise();
  std::terminate();  // an override that returned broke its contract
}

// Two separately made errors with domain "D" and code 5 are equal even if their texts or user
// information differ. When b lacks a domain or code, the comparison of optionals fails because a
// has both.
bool operator==(const Error& a, const Error& b) {
  if (a.isIdentical(b)) return true;
  const auto domainA = a.domain();
  const auto codeA = a.code();
  if (!domainA || !codeA) return false;
  return domainA == b.domain() && codeA == b.code();
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
  return os << error.description();
}

// GenericError ----------------------------------------------------------------

GenericError::GenericError(std::string domain, std::int64_t code, std::string localizedDescription)
    : GenericError(std::move(domain), code, std::move(localizedDescription), Value::dictionary()) {}

GenericError::GenericError(std::string domain, std::int64_t code, std::string localizedDescription,
                           Value userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::make_unique<Value>()) {
  // Anything but a dictionary is replaced by an empty one. The other methods rely on this when
  // they dereference dictionaryValue() without a check.
  if (userInfo.isDictionary())
    *userInfo_ = std::move(userInfo);
  else
    *userInfo_ = Value::dictionary();
  auto& dictionary = *userInfo_->dictionaryValue();
  // An entry already in the caller's dictionary wins over the separate argument.
  if (!localizedDescription.empty() && !dictionary.contains(ErrorKey::localizedDescription)) {
    dictionary[ErrorKey::localizedDescription] = std::move(localizedDescription);
  }
}

// Copies the dictionary value into a new allocation, since a unique_ptr cannot be shared.
// Declaring the copy operations also suppresses the implicit moves, so moving from a GenericError
// copies it and leaves its userInfo_ non-null.
GenericError::GenericError(const GenericError& other)
    : TypedError(other),
      domain_(other.domain_),
      code_(other.code_),
      userInfo_(std::make_unique<Value>(*other.userInfo_)) {}

GenericError& GenericError::operator=(const GenericError& other) {
  if (this != &other) {
    TypedError::operator=(other);
    domain_ = other.domain_;
    code_ = other.code_;
    *userInfo_ = *other.userInfo_;
  }
  return *this;
}

GenericError::~GenericError() = default;

// Domain "D", code 5 and text "Bad" give: Error Domain=D Code=5 "Bad"
// UserInfo={NSLocalizedDescription=Bad}. With no text and no information, the quoted part is the
// fallback sentence and the UserInfo part is left out.
std::string GenericError::description() const {
  std::string text = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                     localizedDescription() + "\"";
  const auto& dictionary = *userInfo_->dictionaryValue();
  if (!dictionary.empty()) {
    text += " UserInfo={";
    bool first = true;
    for (const auto& [key, value] : dictionary) {
      if (!first) text += ", ";
      first = false;
      text += key.isString() ? *key.string() : key.description();
      text += '=';
      text += value.isString() ? *value.string() : value.description();
    }
    text += '}';
  }
  return text;
}

std::string GenericError::localizedDescription() const {
  // An entry that is not a string is treated as absent and leads to the fallback text.
  if (const Value* text = userInfo_->find(ErrorKey::localizedDescription);
      text && text->isString()) {
    return *text->string();
  }
  return "The operation couldn\u2019t be completed. (" + domain_ + " error " +
         std::to_string(code_) + ".)";
}

Value GenericError::userInfo() const {
  return *userInfo_;
}

std::optional<Error> GenericError::underlyingError() const {
  if (const Value* value = userInfo_->find(ErrorKey::underlyingError)) {
    // A value under this key that holds something other than an Error counts as no underlying
    // error.
    if (const Error* error = value->error()) return *error;
  }
  return std::nullopt;
}

// ExceptionError --------------------------------------------------------------

ExceptionError::ExceptionError(std::string description, std::exception_ptr original)
    : description_(std::move(description)), original_(std::move(original)) {}

void ExceptionError::raise() const {
  if (original_) std::rethrow_exception(original_);
  throw *this;
}

}  // namespace platform
