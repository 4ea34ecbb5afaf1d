/*
 * Holds an HTTP request's fields behind one mutex and turns them into a dictionary. Setters
 * replace a whole field and getters hand out copies, so no reference to a guarded member leaves
 * the lock.
 */
#include "telemetry/rurere/core/request.h"

#include "telemetry/rurere/core/sanitize.h"

namespace rurere {

platform::ValueDictionary RurereRequest::serialize() const {
  // Held across every field below, so the result is one consistent snapshot. The mutex is not
  // recursive: calling a getter such as url() from here would deadlock, hence the direct member
  // reads.
  const std::lock_guard lock(mutex_);
  platform::ValueDictionary out;
  // The whole size counts: a body of exactly 4 GiB is not "no body".
  if (bodySize_ && *bodySize_ != 0) out.set("body_size", *bodySize_);
  if (cookies_) out.set("cookies", *cookies_);
  if (fragment_) out.set("fragment", *fragment_);
  if (headers_) out.set("headers", platform::Value(sanitize_dictionary(*headers_)));
  if (method_) out.set("method", *method_);
  if (queryString_) out.set("query_string", *queryString_);
  if (url_) out.set("url", *url_);
  return out;
}

// Each call locks separately, so a get followed by a set is not atomic. Type must not contain a
// comma outside parentheses, because the preprocessor would split it into two arguments.
#define RURERE_REQUEST_FIELD(Type, getter, setter, member) \
  Type RurereRequest::getter() const {                     \
    const std::lock_guard lock(mutex_);                    \
    return member;                                         \
  }                                                        \
  void RurereRequest::setter(Type value) {                 \
    const std::lock_guard lock(mutex_);                    \
    member = std::move(value);                             \
  }

RURERE_REQUEST_FIELD(std::optional<std::int64_t>, bodySize, setBodySize, bodySize_)
RURERE_REQUEST_FIELD(std::optional<std::string>, cookies, setCookies, cookies_)
RURERE_REQUEST_FIELD(std::optional<platform::ValueDictionary>, headers, setHeaders, headers_)
RURERE_REQUEST_FIELD(std::optional<std::string>, fragment, setFragment, fragment_)
RURERE_REQUEST_FIELD(std::optional<std::string>, method, setMethod, method_)
RURERE_REQUEST_FIELD(std::optional<std::string>, queryString, setQueryString, queryString_)
RURERE_REQUEST_FIELD(std::optional<std::string>, url, setUrl, url_)

#undef RURERE_REQUEST_FIELD

}  // namespace rurere
