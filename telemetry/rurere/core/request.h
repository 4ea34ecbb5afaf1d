// RurereRequest: the HTTP request an event describes. Every member takes the
// request's lock, so it may be filled on one thread and serialized on
// another.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/serializable.h"

namespace rurere {

class RurereRequest final : public RurereSerializable {
 public:
  // "body_size" (when present and not 0), "cookies", "fragment", "headers"
  // (sanitized), "method", "query_string", "url", each when present.
  platform::ValueDictionary serialize() const override;

  std::optional<std::int64_t> bodySize() const;
  void setBodySize(std::optional<std::int64_t> value);
  std::optional<std::string> cookies() const;
  void setCookies(std::optional<std::string> value);
  std::optional<platform::ValueDictionary> headers() const;
  void setHeaders(std::optional<platform::ValueDictionary> value);
  std::optional<std::string> fragment() const;
  void setFragment(std::optional<std::string> value);
  std::optional<std::string> method() const;
  void setMethod(std::optional<std::string> value);
  std::optional<std::string> queryString() const;
  void setQueryString(std::optional<std::string> value);
  std::optional<std::string> url() const;
  void setUrl(std::optional<std::string> value);

 private:
  mutable std::mutex mutex_;
  std::optional<std::int64_t> bodySize_;
  std::optional<std::string> cookies_;
  std::optional<platform::ValueDictionary> headers_;
  std::optional<std::string> fragment_;
  std::optional<std::string> method_;
  std::optional<std::string> queryString_;
  std::optional<std::string> url_;
};

}  // namespace rurere
