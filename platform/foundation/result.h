// Result<T, E>: a success value or a failure value, never both.
//
//   platform::Result<int> parse(std::string_view text);
//   return platform::success(42);           // or just `return 42;`
//   return platform::failure(PNError(...));  // converts to Error
//
// A plain T or E converts implicitly when it converts to only one of them;
// otherwise say success(...) or failure(...). value() returns the success or
// throws the failure: an Error is raised as its typed exception, a typed error
// (ErrorBase) is thrown as itself, any other E as BadResultAccess.
// Result<void, E> is success without a value.
#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/foundation/error.h"

namespace platform {

template <class T>
struct Success {
  T value;
};
template <>
struct Success<void> {};
template <class T>
Success(T) -> Success<T>;

template <class E>
struct Failure {
  E error;
};
template <class E>
Failure(E) -> Failure<E>;

// Decaying drops references and turns arrays into pointers: success("abc") gives Success<const
// char*>, which a Result<std::string> accepts because std::string is constructible from it. An
// lvalue argument is copied in, an rvalue moved.
template <class T>
Success<std::decay_t<T>> success(T&& value) {
  return {std::forward<T>(value)};
}
inline Success<void> success() {
  return {};
}
template <class E>
Failure<std::decay_t<E>> failure(E&& error) {
  return {std::forward<E>(error)};
}

// Thrown by value() for failures that are not errors themselves.
class BadResultAccess : public std::logic_error {
 public:
  BadResultAccess() : std::logic_error("Result: value() called on a failure") {}
};

template <class T, class E = Error>
class Result;

namespace detail {

// Recognises a Result, so that the converting constructors refuse one as a plain value and flatMap
// can reject functions that return something else.
template <class X>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};

template <class E>
[[noreturn]] void throwFailure(const E& error) {
  if constexpr (std::is_same_v<E, Error> || std::is_base_of_v<ErrorBase, E>) {
    error.raise();  // keeps the dynamic type
    // Reached only if raise() returns; it keeps the [[noreturn]] promise, without which value()
    // would go on to read a success that is not there.
    std::terminate();
  } else if constexpr (std::is_base_of_v<std::exception, E>) {
    throw error;
  } else {
    throw BadResultAccess();
  }
}

template <class E>
Error toError(const E& error) {
  if constexpr (std::is_same_v<E, Error>) {
    return error;
  } else {
    // Checked only when tryMap is used, so a Result with some other failure type still compiles
    // for everything else.
    static_assert(std::is_convertible_v<const E&, Error>,
                  "tryMap needs a failure type that converts to platform::Error");
    return Error(error);
  }
}

template <class F, class... Args>
auto invokeCatching(F&& f, Args&&... args) -> Result<std::invoke_result_t<F, Args...>, Error> {
  using U = std::invoke_result_t<F, Args...>;
  try {
    // A void call has no value to wrap, so it is split off here. The Success is built inside the
    // try as well, so an exception from moving the returned value also becomes a failure.
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
      return Success<void>{};
    } else {
      return Success<U>{std::invoke(std::forward<F>(f), std::forward<Args>(args)...)};
    }
  } catch (...) {
    return Failure<Error>{Error::fromCurrentException()};
  }
}

}  // namespace detail

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using SuccessType = T;
  using ErrorType = E;

  // The wrapper names the case, so the index rather than the type picks the alternative, and T and
  // E may even be the same type.
  template <class U>
  requires std::constructible_from<T, U&&> Result(Success<U> s)
      : storage_(std::in_place_index<0>, std::move(s.value)) {}
  template <class G>
  requires std::constructible_from<E, G&&> Result(Failure<G> f)
      : storage_(std::in_place_index<1>, std::move(f.error)) {}
  // Takes a plain value only when it cannot be mistaken for a failure. With Result<int, long>, 5
  // converts to both types, so neither this nor the next constructor applies and the caller must
  // write success(5).
  template <class U>
  requires(std::convertible_to<U&&, T> && !std::convertible_to<U&&, E> &&
           !detail::IsResult<std::remove_cvref_t<U>>::value) Result(U&& value)
      : storage_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  requires(std::convertible_to<G&&, E> && !std::convertible_to<G&&, T> &&
           !detail::IsResult<std::remove_cvref_t<G>>::value) Result(G&& error)
      : storage_(std::in_place_index<1>, std::forward<G>(error)) {}

  // Runs f; its return value is the success, anything it throws the failure.
  template <class F>
  static Result catching(F&& f) requires std::is_same_v<E, Error> {
    // f must return exactly T: a Result of another success type does not convert to this one, as
    // the converting constructors refuse Results.
    return detail::invokeCatching(std::forward<F>(f));
  }

  // Both tests are false in the rare state where an assignment threw and left the variant without
  // a value; value() then ends in std::bad_variant_access.
  bool isSuccess() const noexcept { return storage_.index() == 0; }
  bool isFailure() const noexcept { return storage_.index() == 1; }
  explicit operator bool() const noexcept { return isSuccess(); }

  // nullptr when the result is the other case.
  const T* success() const noexcept { return std::get_if<0>(&storage_); }
  T* success() noexcept { return std::get_if<0>(&storage_); }
  const E* failure() const noexcept { return std::get_if<1>(&storage_); }
  E* failure() noexcept { return std::get_if<1>(&storage_); }

  // The success value, or the failure thrown (see the comment at the top).
  T& value() & {
    if (isFailure()) detail::throwFailure(std::get<1>(storage_));
    return std::get<0>(storage_);
  }
  const T& value() const& {
    if (isFailure()) detail::throwFailure(std::get<1>(storage_));
    return std::get<0>(storage_);
  }
  // Called on a temporary, so the value is moved out and returned by value; a reference would
  // dangle once the temporary is gone.
  T value() && {
    if (isFailure()) detail::throwFailure(std::get<1>(storage_));
    return std::move(std::get<0>(storage_));
  }
  T get() const& { return value(); }
  template <class U>
  T valueOr(U&& fallback) const& {
    return isSuccess() ? std::get<0>(storage_) : static_cast<T>(std::forward<U>(fallback));
  }
  // The failure; calling it on a success throws std::bad_variant_access.
  const E& error() const& { return std::get<1>(storage_); }

  // Applies f to the success and copies a failure through without calling f: with f doubling its
  // argument, success 21 gives 42. Exceptions from f leave map; tryMap catches them. An f that
  // returns a Result gives a nested Result here, which flatMap avoids.
  template <class F>
  auto map(F&& f) const& -> Result<std::invoke_result_t<F, const T&>, E> {
    using U = std::invoke_result_t<F, const T&>;
    if (isFailure()) return Failure<E>{std::get<1>(storage_)};
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f), std::get<0>(storage_));
      return Success<void>{};
    } else {
      return Success<U>{std::invoke(std::forward<F>(f), std::get<0>(storage_))};
    }
  }

  // f returns a Result with the same failure type.
  template <class F>
  auto flatMap(F&& f) const& -> std::invoke_result_t<F, const T&> {
    using R = std::invoke_result_t<F, const T&>;
    static_assert(detail::IsResult<R>::value, "flatMap needs a function returning a Result");
    // Wrapping the failure converts it to whatever Result f returns, so that type's failure must
    // be constructible from E.
    if (isFailure()) return Failure<E>{std::get<1>(storage_)};
    return std::invoke(std::forward<F>(f), std::get<0>(storage_));
  }

  template <class F>
  auto mapError(F&& f) const& -> Result<T, std::invoke_result_t<F, const E&>> {
    using G = std::invoke_result_t<F, const E&>;
    if (isSuccess()) return Success<T>{std::get<0>(storage_)};
    return Failure<G>{std::invoke(std::forward<F>(f), std::get<1>(storage_))};
  }

  // f may return a success, so this can recover: an f that returns success 0 turns a failure into
  // 0, while an earlier success of 7 stays 7.
  template <class F>
  auto flatMapError(F&& f) const& -> std::invoke_result_t<F, const E&> {
    using R = std::invoke_result_t<F, const E&>;
    static_assert(detail::IsResult<R>::value, "flatMapError needs a function returning a Result");
    if (isSuccess()) return Success<T>{std::get<0>(storage_)};
    return std::invoke(std::forward<F>(f), std::get<1>(storage_));
  }

  // Like map, but anything f throws becomes the failure (as an Error).
  template <class F>
  auto tryMap(F&& f) const& -> Result<std::invoke_result_t<F, const T&>, Error> {
    if (isFailure()) return Failure<Error>{detail::toError(std::get<1>(storage_))};
    return detail::invokeCatching(std::forward<F>(f), std::get<0>(storage_));
  }

  // Compares the active case before the contents, so with equal T and E success(1) still differs
  // from failure(1).
  friend bool operator==(const Result& a, const Result& b) requires std::equality_comparable<T> &&
      std::equality_comparable<E> {
    return a.storage_ == b.storage_;
  }

 private:
  std::variant<T, E> storage_;
};

// std::variant cannot hold void, so this form stores just an optional failure, and an empty
// optional means success. The functions given to map, flatMap and tryMap therefore take no
// argument.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using SuccessType = void;
  using ErrorType = E;

  Result() = default;  // success
  Result(Success<void>) {}
  template <class G>
  requires std::constructible_from<E, G&&> Result(Failure<G> f) : error_(std::move(f.error)) {}
  // There is no success value to confuse with a failure, so convertibility to E is enough.
  // Success<void> is shut out so that success() is not taken for an error even if E would accept
  // it.
  template <class G>
  requires(std::convertible_to<G&&, E> && !detail::IsResult<std::remove_cvref_t<G>>::value &&
           !std::is_same_v<std::remove_cvref_t<G>, Success<void>>) Result(G&& error)
      : error_(std::forward<G>(error)) {}

  template <class F>
  static Result catching(F&& f) requires std::is_same_v<E, Error> {
    return detail::invokeCatching(std::forward<F>(f));
  }

  bool isSuccess() const noexcept { return !error_.has_value(); }
  bool isFailure() const noexcept { return error_.has_value(); }
  explicit operator bool() const noexcept { return isSuccess(); }

  bool success() const noexcept { return isSuccess(); }
  const E* failure() const noexcept { return error_ ? &*error_ : nullptr; }
  E* failure() noexcept { return error_ ? &*error_ : nullptr; }

  void value() const {
    if (error_) detail::throwFailure(*error_);
  }
  void get() const { value(); }
  const E& error() const& {
    // Throws the same exception as std::get does in the general form, so generic code can handle
    // both alike.
    if (!error_) throw std::bad_variant_access();
    return *error_;
  }

  template <class F>
  auto map(F&& f) const& -> Result<std::invoke_result_t<F>, E> {
    using U = std::invoke_result_t<F>;
    if (error_) return Failure<E>{*error_};
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f));
      return Success<void>{};
    } else {
      return Success<U>{std::invoke(std::forward<F>(f))};
    }
  }

  template <class F>
  auto flatMap(F&& f) const& -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    static_assert(detail::IsResult<R>::value, "flatMap needs a function returning a Result");
    if (error_) return Failure<E>{*error_};
    return std::invoke(std::forward<F>(f));
  }

  template <class F>
  auto mapError(F&& f) const& -> Result<void, std::invoke_result_t<F, const E&>> {
    using G = std::invoke_result_t<F, const E&>;
    if (!error_) return Success<void>{};
    return Failure<G>{std::invoke(std::forward<F>(f), *error_)};
  }

  template <class F>
  auto flatMapError(F&& f) const& -> std::invoke_result_t<F, const E&> {
    // The returned type must be constructible from Success<void>, so f normally returns a Result
    // without a value.
    if (!error_) return Success<void>{};
    return std::invoke(std::forward<F>(f), *error_);
  }

  template <class F>
  auto tryMap(F&& f) const& -> Result<std::invoke_result_t<F>, Error> {
    if (error_) return Failure<Error>{detail::toError(*error_)};
    return detail::invokeCatching(std::forward<F>(f));
  }

  friend bool operator==(const Result& a, const Result& b) requires std::equality_comparable<E> {
    return a.error_ == b.error_;
  }

 private:
  std::optional<E> error_;
};

}  // namespace platform
