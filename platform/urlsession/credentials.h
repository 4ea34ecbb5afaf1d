// Authentication values: protection spaces, credentials, the credential store
// and the challenge a session hands to its delegate.
//
// URLProtectionSpace, URLCredential and URLAuthenticationChallenge are
// immutable values. URLCredentialStorage is thread-safe and shared by the
// sessions whose configurations name it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/urlsession/security.h"
#include "platform/urlsession/url_response.h"

namespace platform {

namespace AuthenticationMethod {
inline constexpr std::string_view defaultMethod = "NSURLAuthenticationMethodDefault";
inline constexpr std::string_view httpBasic = "NSURLAuthenticationMethodHTTPBasic";
inline constexpr std::string_view httpDigest = "NSURLAuthenticationMethodHTTPDigest";
inline constexpr std::string_view htmlForm = "NSURLAuthenticationMethodHTMLForm";
inline constexpr std::string_view ntlm = "NSURLAuthenticationMethodNTLM";
inline constexpr std::string_view negotiate = "NSURLAuthenticationMethodNegotiate";
inline constexpr std::string_view clientCertificate = "NSURLAuthenticationMethodClientCertificate";
inline constexpr std::string_view serverTrust = "NSURLAuthenticationMethodServerTrust";
}  // namespace AuthenticationMethod

// The protocol of a proxy's protection space: the proxy for http URLs, and
// the one for https URLs (reached with CONNECT).
namespace ProxyType {
inline constexpr std::string_view http = "http";
inline constexpr std::string_view https = "https";
}  // namespace ProxyType

class URLProtectionSpace final {
 public:
  URLProtectionSpace(std::string host, int port, std::string protocol,
                     std::optional<std::string> realm, std::string authenticationMethod,
                     bool isProxy = false, SecTrustRef serverTrust = nullptr);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "http", "https" (or the proxy's type, ProxyType, for a proxy space).
  const std::string& protocol() const { return protocol_; }
  const std::optional<std::string>& realm() const { return realm_; }
  const std::string& authenticationMethod() const { return method_; }
  bool isProxy() const { return isProxy_; }
  bool receivesCredentialSecurely() const;
  // Present for server-trust spaces only.
  const SecTrustRef& serverTrust() const { return trust_; }

  // Everything but the trust object; host case-insensitively.
  bool operator==(const URLProtectionSpace& other) const;
  bool operator<(const URLProtectionSpace& other) const;

 private:
  std::string host_;
  int port_;
  std::string protocol_;
  std::optional<std::string> realm_;
  std::string method_;
  bool isProxy_;
  SecTrustRef trust_;
};

enum class URLCredentialPersistence { none = 0, forSession = 1, permanent = 2, synchronizable = 3 };

class URLCredential final {
 public:
  static URLCredential withUser(std::string user, std::string password,
                                URLCredentialPersistence persistence);
  static URLCredential forTrust(SecTrustRef trust);
  static URLCredential withIdentity(SecIdentityRef identity,
                                    std::vector<SecCertificateRef> certificates,
                                    URLCredentialPersistence persistence);

  const std::optional<std::string>& user() const { return user_; }
  // Kept in memory only; never logged or described.
  const std::optional<std::string>& password() const { return password_; }
  bool hasPassword() const { return password_.has_value(); }
  URLCredentialPersistence persistence() const { return persistence_; }
  const SecTrustRef& serverTrust() const { return trust_; }
  const SecIdentityRef& identity() const { return identity_; }
  const std::vector<SecCertificateRef>& certificates() const { return certificates_; }

  bool operator==(const URLCredential& other) const;

 private:
  URLCredential() = default;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  URLCredentialPersistence persistence_ = URLCredentialPersistence::none;
  SecTrustRef trust_;
  SecIdentityRef identity_;
  std::vector<SecCertificateRef> certificates_;
};

// Credentials by protection space and user, with one default per space.
// Nothing is written to disk: "permanent" credentials live as long as the store.
class URLCredentialStorage final {
 public:
  static const std::shared_ptr<URLCredentialStorage>& shared();

  std::map<std::string, URLCredential> credentials(const URLProtectionSpace& space) const;
  void setCredential(const URLCredential& credential, const URLProtectionSpace& space);
  void removeCredential(const URLCredential& credential, const URLProtectionSpace& space);
  std::optional<URLCredential> defaultCredential(const URLProtectionSpace& space) const;
  void setDefaultCredential(const URLCredential& credential, const URLProtectionSpace& space);
  std::vector<URLProtectionSpace> allSpaces() const;

 private:
  struct Entry {
    std::map<std::string, URLCredential> byUser;
    std::optional<std::string> defaultUser;
  };
  mutable std::mutex mutex_;
  std::map<URLProtectionSpace, Entry> entries_;
};

class URLAuthenticationChallenge final {
 public:
  URLAuthenticationChallenge(URLProtectionSpace space, std::optional<URLCredential> proposed,
                             int previousFailureCount,
                             std::shared_ptr<const URLResponse> failureResponse,
                             std::optional<Error> error);

  const URLProtectionSpace& protectionSpace() const { return space_; }
  const std::optional<URLCredential>& proposedCredential() const { return proposed_; }
  int previousFailureCount() const { return previousFailureCount_; }
  const std::shared_ptr<const URLResponse>& failureResponse() const { return failureResponse_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  URLProtectionSpace space_;
  std::optional<URLCredential> proposed_;
  int previousFailureCount_;
  std::shared_ptr<const URLResponse> failureResponse_;
  std::optional<Error> error_;
};

// Raw values are the platform's.
enum class URLSessionAuthChallengeDisposition {
  useCredential = 0,
  performDefaultHandling = 1,
  cancelAuthenticationChallenge = 2,
  rejectProtectionSpace = 3,
};

}  // namespace platform
