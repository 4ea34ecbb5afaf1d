#include "platform/keychain/service_call.h"

#include <gio/gio.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

namespace platform::keychain::detail {
namespace {

// The connection every Keychain shares. A ServiceCall owns it (busy) for its
// whole life. A flag under a condition variable rather than a timed mutex:
// ThreadSanitizer does not follow the clock-based locking of timed mutexes.
struct Connection {
  std::mutex mutex;
  std::condition_variable released;
  bool busy = false;
  GObjectPtr<GDBusConnection> bus;
  GObjectPtr<SecretService> service;
};

Connection& connection() {
  // Deliberately never destroyed: a call still running on another thread while
  // static destructors run must not find a dead mutex.
  static Connection* const instance = std::make_unique<Connection>().release();
  return *instance;
}

bool isRemoteError(const GError* error, std::string_view name) {
  if (!g_dbus_error_is_remote_error(error)) return false;
  GCharPtr remote(g_dbus_error_get_remote_error(error));
  return remote != nullptr && name == remote.get();
}

}  // namespace

ServiceCall::ServiceCall(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  GCancellable* const cancellable = cancellable_.get();
  timer_ = std::jthread([cancellable, deadline](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    if (!wake.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested()) {
      g_cancellable_cancel(cancellable);  // thread-safe; wakes the blocked call
    }
  });
  // The deadline covers the wait for other callers too.
  Connection& shared = connection();
  std::unique_lock lock(shared.mutex);
  if (shared.released.wait_until(lock, deadline, [&] { return !shared.busy; })) {
    shared.busy = true;
    owner_ = true;
  }
}

ServiceCall::~ServiceCall() {
  timer_.request_stop();
  timer_.join();  // before the cancellable it points at goes
  if (owner_) {
    Connection& shared = connection();
    {
      const std::lock_guard lock(shared.mutex);
      shared.busy = false;
    }
    shared.released.notify_one();
  }
}

OSStatus ServiceCall::open() {
  if (!owner_) return errSecNotAvailable;
  Connection& shared = connection();
  if (shared.bus != nullptr && g_dbus_connection_is_closed(shared.bus.get())) {
    shared.service.reset();
    shared.bus.reset();
  }
  if (shared.service == nullptr) {
    ErrorOut error;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable(), error));
    if (bus == nullptr || g_dbus_connection_is_closed(bus.get())) return errSecNotAvailable;
    // GLib's shared bus connection ends the process when the bus goes away;
    // a keychain call must fail instead.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    GObjectPtr<SecretService> service(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancellable(), error));
    if (service == nullptr) return errSecNotAvailable;
    shared.bus = std::move(bus);
    shared.service = std::move(service);
  }
  service_ = shared.service.get();
  return errSecSuccess;
}

OSStatus ServiceCall::statusFor(const GError* error) {
  const auto unavailable = [this] {
    Connection& shared = connection();
    service_ = nullptr;
    shared.service.reset();
    shared.bus.reset();
    return errSecNotAvailable;
  };
  if (error == nullptr) return errSecInternalComponent;
  if (g_cancellable_is_cancelled(cancellable())) return unavailable();
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return errSecInteractionNotAllowed;
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return errSecItemNotFound;
      case SECRET_ERROR_ALREADY_EXISTS:
        return errSecDuplicateItem;
      default:
        return errSecInternalComponent;
    }
  }
  if (isRemoteError(error, "org.freedesktop.Secret.Error.IsLocked")) {
    return errSecInteractionNotAllowed;
  }
  if (isRemoteError(error, "org.freedesktop.Secret.Error.NoSuchObject") ||
      isRemoteError(error, "org.freedesktop.DBus.Error.UnknownObject") ||
      isRemoteError(error, "org.freedesktop.DBus.Error.UnknownMethod")) {
    return errSecItemNotFound;  // the item went away while we worked on it
  }
  if (error->domain == G_IO_ERROR) return unavailable();
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        return unavailable();
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return errSecAuthFailed;
      default:
        break;
    }
  }
  return errSecInternalComponent;
}

}  // namespace platform::keychain::detail
