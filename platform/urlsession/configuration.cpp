/*
 * Builds configurations that differ only in their stores and identifier; other settings keep their
 * declared defaults.
 */
#include "platform/urlsession/configuration.h"

namespace platform {

URLSessionConfiguration URLSessionConfiguration::defaultConfiguration() {
  URLSessionConfiguration c;
  c.urlCredentialStorage = URLCredentialStorage::shared();
  c.httpCookieStorage = HTTPCookieStorage::shared();
  c.urlCache = URLCache::shared();
  return c;
}

// Each call makes new stores, but copies of the returned configuration share them through the
// pointers.
URLSessionConfiguration URLSessionConfiguration::ephemeral() {
  URLSessionConfiguration c;
  c.urlCredentialStorage = std::make_shared<URLCredentialStorage>();
  c.httpCookieStorage = std::make_shared<HTTPCookieStorage>();
  c.urlCache = std::make_shared<URLCache>();
  return c;
}

// Uses the shared stores too; only the identifier sets it apart.
URLSessionConfiguration URLSessionConfiguration::background(std::string identifier) {
  URLSessionConfiguration c = defaultConfiguration();
  c.identifier = std::move(identifier);
  return c;
}

}  // namespace platform
