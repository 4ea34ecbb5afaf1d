/*
 * Builds the values used to answer an authentication challenge and keeps user credentials in
 * memory for reuse. A protection space is the key of the store, and under it credentials are kept
 * by user name, with one name optionally marked as the default. The default is held as a name and
 * looked up on each request, so replacing that user's credential also changes what
 * defaultCredential returns. One mutex guards the whole map, and the getters return copies that
 * stay valid after the lock is released.
 */
#include "platform/urlsession/credentials.h"

#include <tuple>

#include "platform/runtime/no_destructor.h"

namespace platform {

URLProtectionSpace::URLProtectionSpace(std::string host, int port, std::string protocol,
                                       std::optional<std::string> realm, std::string method,
                                       bool isProxy, SecTrustRef serverTrust)
    : host_(std::move(host)),
      port_(port),
      protocol_(std::move(protocol)),
      realm_(std::move(realm)),
      method_(std::move(method)),
      isProxy_(isProxy),
      trust_(std::move(serverTrust)) {}

// Tells whether the secret stays hidden on the way. Digest sends a hash instead of the password,
// so it passes even over http; Basic passes for an https space but fails for any proxy space,
// including one whose protocol is "https".
bool URLProtectionSpace::receivesCredentialSecurely() const {
  // A proxy is spoken to in the clear, whichever URLs it carries.
  if (isProxy_) return method_ == AuthenticationMethod::httpDigest;
  return protocol_ == "https" || method_ == AuthenticationMethod::httpDigest ||
         method_ == AuthenticationMethod::clientCertificate ||
         method_ == AuthenticationMethod::serverTrust;
}

bool URLProtectionSpace::operator==(const URLProtectionSpace& other) const {
  return equalsIgnoringCase(host_, other.host_) && port_ == other.port_ &&
         protocol_ == other.protocol_ && realm_ == other.realm_ && method_ == other.method_ &&
         isProxy_ == other.isProxy_;
}

// Orders the keys of the store's map, so it must use the same fields as operator==. Lowercasing
// the host makes "Example.com" and "example.com" land on one entry. The trust object is left out,
// as it does not tell spaces apart.
bool URLProtectionSpace::operator<(const URLProtectionSpace& other) const {
  return std::make_tuple(lowercased(host_), port_, protocol_, realm_, method_, isProxy_) <
         std::make_tuple(lowercased(other.host_), other.port_, other.protocol_, other.realm_,
                         other.method_, other.isProxy_);
}

// The password is set even when it is an empty string, so hasPassword() is true for each
// credential made here.
URLCredential URLCredential::withUser(std::string user, std::string password,
                                      URLCredentialPersistence persistence) {
  URLCredential c;
  c.user_ = std::move(user);
  c.password_ = std::move(password);
  c.persistence_ = persistence;
  return c;
}

// Carries no user name, so the store's setters and removeCredential ignore it.
URLCredential URLCredential::forTrust(SecTrustRef trust) {
  URLCredential c;
  c.trust_ = std::move(trust);
  c.persistence_ = URLCredentialPersistence::forSession;
  return c;
}

URLCredential URLCredential::withIdentity(SecIdentityRef identity,
                                          std::vector<SecCertificateRef> certificates,
                                          URLCredentialPersistence persistence) {
  URLCredential c;
  c.identity_ = std::move(identity);
  c.certificates_ = std::move(certificates);
  c.persistence_ = persistence;
  return c;
}

bool URLCredential::operator==(const URLCredential& other) const {
  return user_ == other.user_ && password_ == other.password_ && trust_ == other.trust_ &&
         identity_ == other.identity_ && persistence_ == other.persistence_;
}

// The shared values here are never destroyed: requests still run on other
// threads while the process exits.
const std::shared_ptr<URLCredentialStorage>& URLCredentialStorage::shared() {
  static const platform::NoDestructor<std::shared_ptr<URLCredentialStorage>> storage(
      std::make_shared<URLCredentialStorage>());
  return storage.get();
}

std::map<std::string, URLCredential> URLCredentialStorage::credentials(
    const URLProtectionSpace& space) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(space);
  return it == entries_.end() ? std::map<std::string, URLCredential>{} : it->second.byUser;
}

void URLCredentialStorage::setCredential(const URLCredential& credential,
                                         const URLProtectionSpace& space) {
  // Entries are keyed by user name, so trust and identity credentials have no place here.
  // Persistence none asks for the credential not to be kept.
  if (!credential.user() || credential.persistence() == URLCredentialPersistence::none) return;
  std::lock_guard lock(mutex_);
  // insert_or_assign is needed because operator[] on byUser would require URLCredential's private
  // default constructor.
  entries_[space].byUser.insert_or_assign(*credential.user(), credential);
}

// Finds the stored credential by user name alone; the password and persistence passed in need not
// match.
void URLCredentialStorage::removeCredential(const URLCredential& credential,
                                            const URLProtectionSpace& space) {
  if (!credential.user()) return;
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(space);
  if (it == entries_.end()) return;
  it->second.byUser.erase(*credential.user());
  // Clears the mark under the same lock. If it stayed, a later setCredential for this user would
  // silently make that credential the default again.
  if (it->second.defaultUser == credential.user()) it->second.defaultUser.reset();
}

std::optional<URLCredential> URLCredentialStorage::defaultCredential(
    const URLProtectionSpace& space) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(space);
  if (it == entries_.end() || !it->second.defaultUser) return std::nullopt;
  const auto c = it->second.byUser.find(*it->second.defaultUser);
  if (c == it->second.byUser.end()) return std::nullopt;
  return c->second;
}

// Stores the credential and marks its user in one locked step, so no other thread finds the mark
// without the credential it names.
void URLCredentialStorage::setDefaultCredential(const URLCredential& credential,
                                                const URLProtectionSpace& space) {
  if (!credential.user()) return;
  std::lock_guard lock(mutex_);
  auto& entry = entries_[space];
  entry.byUser.insert_or_assign(*credential.user(), credential);
  entry.defaultUser = *credential.user();
}

// The result follows operator<, by lowercased host first and then port, not the order of
// insertion.
std::vector<URLProtectionSpace> URLCredentialStorage::allSpaces() const {
  std::lock_guard lock(mutex_);
  std::vector<URLProtectionSpace> out;
  for (const auto& [space, entry] : entries_) out.push_back(space);
  return out;
}

URLAuthenticationChallenge::URLAuthenticationChallenge(
    URLProtectionSpace space, std::optional<URLCredential> proposed, int previousFailureCount,
    std::shared_ptr<const URLResponse> failureResponse, std::optional<Error> error)
    : space_(std::move(space)),
      proposed_(std::move(proposed)),
      previousFailureCount_(previousFailureCount),
      failureResponse_(std::move(failureResponse)),
      error_(std::move(error)) {}

}  // namespace platform
