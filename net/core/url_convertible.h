// The forms in which callers hand the library a URL or a URL request.
//
// URLConvertible is a small value that holds text, a URL, URL components or
// any value of the caller's with an `asURL()` member; asURL() turns it into a
// URL or throws PNError (invalidURL). URLRequestConvertible likewise holds a
// ready URL request or any value with an `asURLRequest()` member. Both are
// immutable once made and may be shared between threads.
#pragma once

#include <boost/url/url.hpp>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/urlsession/url.h"
#include "platform/urlsession/url_request.h"

namespace pneumatic {

// A URL split into its parts, never resolved against a base URL. The query
// is kept percent-encoded.
class URLComponents final {
 public:
  URLComponents() = default;
  // The parts of a URL (any URL can be split).
  explicit URLComponents(const platform::URL& url);
  // Parses text; none when it is not a URI reference.
  static std::optional<URLComponents> parse(std::string_view text);

  std::optional<std::string> scheme() const;
  std::optional<std::string> host() const;
  std::string percentEncodedPath() const;
  std::optional<std::string> percentEncodedQuery() const;
  // Sets (or with none removes) the query. Text that is not validly
  // percent-encoded leaves the components without a URL (url() gives none).
  void setPercentEncodedQuery(std::optional<std::string> query);
  void setScheme(std::string_view scheme);
  void setHost(std::string_view host);
  void setPath(std::string_view path);

  // The URL the parts form, or none.
  std::optional<platform::URL> url() const;
  // The text the parts form.
  std::string description() const;

 private:
  boost::urls::url url_;
  bool valid_ = true;
};

class URLConvertible final {
 public:
  URLConvertible(std::string text) : value_(std::move(text)) {}                // NOLINT: converts
  URLConvertible(const char* text) : value_(std::string(text)) {}              // NOLINT
  URLConvertible(std::string_view text) : value_(std::string(text)) {}         // NOLINT
  URLConvertible(platform::URL url) : value_(std::move(url)) {}                // NOLINT
  URLConvertible(URLComponents components) : value_(std::move(components)) {}  // NOLINT
  template <class T>
  requires(!std::convertible_to<T, std::string> &&
           requires(const T& t) {
             { t.asURL() } -> std::convertible_to<platform::URL>;
           }) URLConvertible(T value)  // NOLINT
      : value_(std::make_shared<const Model<T>>(std::move(value))) {}

  // The URL; throws PNError.invalidURL carrying this value when there is none.
  platform::URL asURL() const;
  // The value's own text: the string itself, the URL's text, the components' text.
  std::string description() const;

  const std::string* string() const { return std::get_if<std::string>(&value_); }
  const platform::URL* url() const { return std::get_if<platform::URL>(&value_); }
  const URLComponents* components() const { return std::get_if<URLComponents>(&value_); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual platform::URL asURL() const = 0;
    virtual std::string description() const = 0;
  };
  template <class T>
  struct Model final : Concept {
    explicit Model(T v) : value(std::move(v)) {}
    platform::URL asURL() const override { return value.asURL(); }
    std::string description() const override {
      if constexpr (requires { value.description(); }) {
        return std::string(value.description());
      } else {
        return "URLConvertible";
      }
    }
    T value;
  };

  std::variant<std::string, platform::URL, URLComponents, std::shared_ptr<const Concept>> value_;
};

class URLRequestConvertible final {
 public:
  URLRequestConvertible(platform::URLRequest request)  // NOLINT: converts
      : value_(std::move(request)) {}
  template <class T>
  requires(!std::same_as<T, platform::URLRequest> &&
           requires(const T& t) {
             { t.asURLRequest() } -> std::convertible_to<platform::URLRequest>;
           }) URLRequestConvertible(std::shared_ptr<T> value)  // NOLINT
      : value_(std::shared_ptr<const Concept>(std::make_shared<Model<T>>(std::move(value)))) {}

  // The URL request, or what making it throws.
  platform::URLRequest asURLRequest() const;
  // The URL request, or none when making it fails (the error is dropped).
  std::optional<platform::URLRequest> urlRequest() const;

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual platform::URLRequest asURLRequest() const = 0;
  };
  template <class T>
  struct Model final : Concept {
    explicit Model(std::shared_ptr<T> v) : value(std::move(v)) {}
    platform::URLRequest asURLRequest() const override { return value->asURLRequest(); }
    std::shared_ptr<T> value;
  };

  std::variant<platform::URLRequest, std::shared_ptr<const Concept>> value_;
};

}  // namespace pneumatic
