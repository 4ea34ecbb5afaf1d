// Compile-time helpers for things that can be co_awaited.
#pragma once

#include <concepts>
#include <coroutine>
#include <type_traits>
#include <utility>

namespace platform::concurrency {

// An object with await_ready / await_suspend / await_resume.
template <class A>
concept Awaiter = requires(A& a) {
  { a.await_ready() } -> std::convertible_to<bool>;
  a.await_resume();
};

namespace detail {

template <class A>
concept HasMemberCoAwait = requires(A&& a) {
  std::forward<A>(a).operator co_await();
};
template <class A>
concept HasFreeCoAwait = requires(A&& a) {
  operator co_await(std::forward<A>(a));
};

}  // namespace detail

// The awaiter that `co_await a` uses: the result of operator co_await when
// there is one (a prvalue), otherwise `a` itself (a reference to it).
template <class A>
decltype(auto) getAwaiter(A&& a) {
  if constexpr (detail::HasMemberCoAwait<A>) {
    return std::forward<A>(a).operator co_await();
  } else if constexpr (detail::HasFreeCoAwait<A>) {
    return operator co_await(std::forward<A>(a));
  } else {
    return std::forward<A>(a);
  }
}

template <class A>
concept Awaitable =
    detail::HasMemberCoAwait<A> || detail::HasFreeCoAwait<A> || Awaiter<std::remove_cvref_t<A>>;

// The type of `co_await a` for an expression of type A.
template <Awaitable A>
using AwaitResult =
    decltype(std::declval<decltype(getAwaiter(std::declval<A>()))&>().await_resume());

}  // namespace platform::concurrency
