// One call into the Secret Service under a time limit. Private to the layer.
//
// A ServiceCall takes the layer's process-wide lock (libsecret's proxies are
// shared, and add must check for a duplicate and create in one step), opens or
// reuses the connection to the Secret Service, and cancels every libsecret
// call made with cancellable() once the deadline passes. Construct it on the
// stack of the thread that makes the calls; it is neither copyable nor movable.
#pragma once

#include <chrono>
#include <thread>

#if PEXAMO_HAVE_DISPATCH
#include "platform/dispatch/dispatch.h"
#endif
#include "platform/keychain/glib_ptr.h"
#include "platform/keychain/status.h"

namespace platform::keychain::detail {

class ServiceCall final {
 public:
  explicit ServiceCall(std::chrono::milliseconds timeout);
  ~ServiceCall();
  ServiceCall(const ServiceCall&) = delete;
  ServiceCall& operator=(const ServiceCall&) = delete;

  // errSecSuccess once the lock is held and the service is open; otherwise
  // errSecNotAvailable and nothing else may be called.
  OSStatus open();

  SecretService* service() const noexcept { return service_; }
  GCancellable* cancellable() const noexcept { return cancellable_.get(); }

  // The status for a failed libsecret call. A failure that says the service is
  // gone (or the deadline passed) also drops the cached connection, so the
  // next call connects anew.
  OSStatus statusFor(const GError* error);

 private:
#if PEXAMO_HAVE_DISPATCH
  // Lets the global queue add a worker while this thread waits on D-Bus.
  platform::dispatch::BlockingScope blocking_;
#endif
  GObjectPtr<GCancellable> cancellable_;
  std::jthread timer_;
  bool owner_ = false;                // this call owns the shared connection
  SecretService* service_ = nullptr;  // owned by the process-wide cache
};

}  // namespace platform::keychain::detail
