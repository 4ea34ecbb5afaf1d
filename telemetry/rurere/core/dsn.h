// RurereDsn: the parsed data source name, which says where the SDK sends its
// data and under which project key, with the two ingestion endpoints and the
// hash that names the DSN's folder in the on-disk store.
//
// Immutable after construction except for the two cached endpoints, each made
// once under the object's lock; every member may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/urlsession/url.h"

namespace rurere {

class RurereDsn final {
 public:
  // Parses and validates; nullptr, and the error (code 100 in
  // "RurereErrorDomain") through `error` when given, for an invalid DSN.
  static std::shared_ptr<RurereDsn> initWithString(std::string_view text,
                                                   std::optional<platform::Error>* error = nullptr);
  // The parsing and validation alone: the URL of a valid DSN text.
  static std::optional<platform::URL> convertDsnString(
      std::string_view text, std::optional<platform::Error>* error = nullptr);

  explicit RurereDsn(platform::URL url);

  const platform::URL& url() const { return url_; }
  // scheme://host[:port]<prefix>/api/<project id>/, made anew on every call.
  platform::URL getBaseEndpoint() const;
  // The base endpoint followed by "store/"; the same object on every call.
  const platform::URL& getStoreEndpoint() const;
  // The base endpoint followed by "envelope/"; the same object on every call.
  const platform::URL& getEnvelopeEndpoint() const;
  // 40 lower-case hexadecimal digits: the SHA-1 of the URL's text.
  std::string getHash() const;

 private:
  const platform::URL url_;
  mutable std::once_flag storeOnce_;
  mutable std::once_flag envelopeOnce_;
  mutable std::optional<platform::URL> storeEndpoint_;
  mutable std::optional<platform::URL> envelopeEndpoint_;
};

}  // namespace rurere
