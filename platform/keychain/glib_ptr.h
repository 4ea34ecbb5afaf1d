// Owning handles for the GLib and libsecret objects the keychain layer uses.
// Private to the layer.
#pragma once

#include <glib-object.h>
#include <libsecret/secret.h>

#include <memory>

namespace platform::keychain::detail {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GHashTableUnref {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
using GHashTablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;

struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// A GError** out-parameter that owns what the callee stores.
class ErrorOut final {
 public:
  ErrorOut() = default;
  ErrorOut(const ErrorOut&) = delete;
  ErrorOut& operator=(const ErrorOut&) = delete;
  ~ErrorOut() {
    if (error_ != nullptr) g_error_free(error_);
  }
  operator GError**() noexcept { return &error_; }  // NOLINT: passed straight to GLib calls
  const GError* get() const noexcept { return error_; }
  // Not an operator bool: next to the GError** conversion it would lose
  // overload resolution on non-const objects.
  bool isSet() const noexcept { return error_ != nullptr; }

 private:
  GError* error_ = nullptr;
};

// A string-to-string GHashTable that owns copies of its keys and values.
inline GHashTablePtr newStringTable() {
  return GHashTablePtr(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

}  // namespace platform::keychain::detail
