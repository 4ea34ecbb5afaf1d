// Certificates shipped with the application, for pinning: the DER files
// (.cer, .crt, .der, in lower or upper case) directly in a directory.
//
// The main bundle's directory is <executable dir>/../share/pexamo/certs.
// Functions read the directory anew on each call; any thread.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/urlsession/security.h"

namespace pneumatic::trust {

// <directory of this executable>/../share/pexamo/certs; empty when the
// executable's path cannot be read.
std::filesystem::path mainBundleCertificateDirectory();

// Every readable DER certificate of the six types in `directory` (not in its
// subfolders); other files, unreadable ones, PEM text and anything that is
// not one DER certificate are skipped. Ordered by path. Empty for a missing
// directory.
std::vector<platform::SecCertificateRef> bundleCertificates(
    const std::filesystem::path& directory = mainBundleCertificateDirectory());
// The public keys of those certificates.
std::vector<platform::SecKeyRef> bundlePublicKeys(
    const std::filesystem::path& directory = mainBundleCertificateDirectory());

}  // namespace pneumatic::trust
