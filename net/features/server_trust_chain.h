// The certificate chain of a server's trust as OpenSSL builds it from the
// leaf: the certificates the server sent serve only as untrusted helpers, the
// rest comes from the trust anchors. Every link of the result is checked by
// signature, with or without a full validation of the chain, so that a
// certificate the server merely added to its list never counts as part of
// its chain.
#pragma once

#include <vector>

#include "platform/urlsession/security.h"

namespace pneumatic::trust {

// The chain from the trust's leaf upward, as far as it can be built: through
// the certificates the server sent (untrusted) to an anchor of the system
// (the same anchors as the URL-loading layer's default handling) or, when
// `anchors` is not empty, of those alone. When a link's signature does not
// verify, only the leaf is returned. Thread-safe.
std::vector<platform::SecCertificateRef> builtCertificateChain(
    const platform::SecTrust& trust, const std::vector<platform::SecCertificateRef>& anchors = {});

// The same from a leaf and its helpers directly.
std::vector<platform::SecCertificateRef> buildChain(
    const platform::SecCertificateRef& leaf,
    const std::vector<platform::SecCertificateRef>& intermediates,
    const std::vector<platform::SecCertificateRef>& anchors = {});

}  // namespace pneumatic::trust
