/*
 * These default conditional operations chain two asynchronous steps: getValue reads what is
 * stored, the caller's test judges it, and only an approved case goes on to setValue or
 * removeValue. Each callback holds a shared pointer to the storage, so the second step still has
 * an object to run on. An error of that second step reaches the caller as a failure, while a
 * refusal is a success carrying false.
 */
#include "auth/async_key_value_storage.h"

#include "platform/coding/errors.h"

namespace varnel::auth {

platform::Error AsyncKeyValueStorage::wrongTypeError() {
  return platform::coding::DecodingError::typeMismatch(
      "value", {{}, "The storage returned a value of another type.", {}});
}

void AsyncKeyValueStorage::setValueIf(AnyCodable value, const std::string& key, CodableType type,
                                      StoredValueTest shouldWrite,
                                      ConditionalCompletion completion) {
  getValue(key, std::move(type),
           [self = shared_from_this(), value = std::move(value), key,
            shouldWrite = std::move(shouldWrite),
            completion = std::move(completion)](platform::Result<StoredValue> current) mutable {
             // A failed read is offered to the test as well, so a test that approves failures lets
             // the write replace a value that could not be read.
             if (!shouldWrite(current)) {
               completion(false);
               return;
             }
             self->setValue(std::move(value), key,
                            [completion = std::move(completion)](platform::Result<void> written) {
                              if (const platform::Error* error = written.failure()) {
                                completion(platform::failure(*error));
                              } else {
                                completion(true);
                              }
                            });
           });
}

void AsyncKeyValueStorage::removeValueIf(const std::string& key, CodableType type,
                                         StoredValueTest shouldRemove,
                                         ConditionalCompletion completion) {
  getValue(key, std::move(type),
           [self = shared_from_this(), key, shouldRemove = std::move(shouldRemove),
            completion = std::move(completion)](platform::Result<StoredValue> current) mutable {
             const bool holdsValue = current.isSuccess() && current.success()->has_value();
             // A successful read of an empty key ends here with false, without asking the test. A
             // failed read also has holdsValue false, but isSuccess() is false too, so the test
             // decides.
             if ((current.isSuccess() && !holdsValue) || !shouldRemove(current)) {
               completion(false);
               return;
             }
             self->removeValue(
                 key, [completion = std::move(completion)](platform::Result<void> removed) {
                   if (const platform::Error* error = removed.failure()) {
                     completion(platform::failure(*error));
                   } else {
                     completion(true);
                   }
                 });
           });
}

}  // namespace varnel::auth
