// The OpenSSL side of a SecKey. Private to the layer.
#pragma once

#include "platform/crypto/openssl_ptr.h"
#include "platform/crypto/sec_key.h"

namespace platform::crypto {

struct SecKey::Handle {
  detail::EvpPkeyPtr key;
};

}  // namespace platform::crypto
