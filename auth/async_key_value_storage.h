// AsyncKeyValueStorage: the storage contract of the account library, which
// the keychain storage, the encrypted file storages and the aggregate of them
// implement.
//
// Values of any codable type are kept under text keys. Every operation
// returns at once and calls its completion exactly once, later and on a
// thread of the storage's choosing (an early failure may call it before the
// operation returns). Storages are held by std::shared_ptr and must be made
// with std::make_shared: pending work keeps the storage alive. All members may
// be called from any thread.
//
// The virtual interface works on AnyCodable values; the typed templates at the
// end are what callers use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "auth/any_codable.h"
#include "platform/foundation/result.h"

namespace varnel::auth {

// What a storage holds under a key: a value, or nothing.
using StoredValue = std::optional<AnyCodable>;
using GetCompletion = std::function<void(platform::Result<StoredValue>)>;
using StorageCompletion = std::function<void(platform::Result<void>)>;
// Reports whether a conditional write or removal was carried out.
using ConditionalCompletion = std::function<void(platform::Result<bool>)>;
// Judges what a storage holds now (or why it could not be read).
using StoredValueTest = std::function<bool(const platform::Result<StoredValue>& current)>;

class AsyncKeyValueStorage : public std::enable_shared_from_this<AsyncKeyValueStorage> {
 public:
  virtual ~AsyncKeyValueStorage() = default;

  // How the storage names itself in log lines.
  virtual std::string description() const = 0;

  virtual void getValue(const std::string& key, CodableType type, GetCompletion completion) = 0;
  virtual void setValue(AnyCodable value, const std::string& key, StorageCompletion completion) = 0;
  // Removing a key that holds nothing succeeds.
  virtual void removeValue(const std::string& key, StorageCompletion completion) = 0;

  // Writes `value` only when `shouldWrite` approves what is stored under the
  // key at that moment (read with `type`); reports whether it wrote. The
  // default reads and then writes, which another writer may come between;
  // storages that can hold a lock across both override it.
  virtual void setValueIf(AnyCodable value, const std::string& key, CodableType type,
                          StoredValueTest shouldWrite, ConditionalCompletion completion);
  // Removes the key only when `shouldRemove` approves what is stored; reports
  // whether it removed. A key that holds nothing is not offered to the test
  // and reports false.
  virtual void removeValueIf(const std::string& key, CodableType type, StoredValueTest shouldRemove,
                             ConditionalCompletion completion);

  // Typed forms ---------------------------------------------------------------

  template <class T>
  void get(const std::string& key,
           std::function<void(platform::Result<std::optional<T>>)> completion) {
    getValue(key, CodableType::of<T>(),
             [completion = std::move(completion)](platform::Result<StoredValue> result) {
               completion(typed<T>(result));
             });
  }

  template <class T>
  void set(T value, const std::string& key, StorageCompletion completion) {
    setValue(AnyCodable::make(std::move(value)), key, std::move(completion));
  }

  // A value is set; no value removes the key.
  template <class T>
  void store(std::optional<T> value, const std::string& key, StorageCompletion completion) {
    if (value) {
      set(std::move(*value), key, std::move(completion));
    } else {
      removeValue(key, std::move(completion));
    }
  }

  template <class T>
  void removeIf(const std::string& key,
                std::function<bool(const platform::Result<std::optional<T>>&)> shouldRemove,
                ConditionalCompletion completion) {
    removeValueIf(
        key, CodableType::of<T>(),
        [shouldRemove = std::move(shouldRemove)](const platform::Result<StoredValue>& current) {
          return shouldRemove(typed<T>(current));
        },
        std::move(completion));
  }

  // A stored value as type T (a value of another type is a decoding failure).
  template <class T>
  static platform::Result<std::optional<T>> typed(const platform::Result<StoredValue>& result) {
    if (const platform::Error* error = result.failure()) return platform::failure(*error);
    const StoredValue& stored = *result.success();
    if (!stored) return platform::success(std::optional<T>());
    if (const T* value = stored->get<T>()) return platform::success(std::optional<T>(*value));
    return platform::failure(wrongTypeError());
  }

 private:
  static platform::Error wrongTypeError();
};

}  // namespace varnel::auth
