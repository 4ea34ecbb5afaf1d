// Included by every file that calls the TLS/crypto library. Its first use in
// the process (which happens while the program's static objects are made,
// through this header) tells the library not to tear itself down in an exit
// handler: threads of ours may still run at exit (pool workers, transfer
// threads), and a teardown before they end would free state they use, and
// drop the per-thread state of any thread that ends after it.
#pragma once

#include <openssl/crypto.h>

namespace platform::crypto::detail {

inline const bool kLibraryKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace platform::crypto::detail
