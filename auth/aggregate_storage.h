// AggregateStorage: an ordered list of member storages behind the storage
// contract, so that losing one store (an item that cannot be read, a file that
// cannot be decrypted) does not sign the user out.
//
// - A write goes to the first member, in priority order, that accepts it.
// - A read asks every member at once; the entry with the newest date wins and
//   is written back to the other members that held an entry, then once more
//   through the write rule up to the winner's member. Each of these repair
//   writes is skipped when a fresh read of the member shows an entry at least
//   as new (file members judge that under the file's lock), so an older
//   session never overwrites a newer one written meanwhile.
// - A removal asks every member and succeeds only when none of them failed.
// Members store an Entry (the value under "value", the time of the write
// under "date"), never the bare value. Member failures are written to
// standard output as "Storage: ..." lines; they never carry values.
//
// Thread-safe; operations may overlap and nothing orders them. No lock is held
// while a member is called. Completions run on the global queue or on the
// thread of the member that answered last.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/async_key_value_storage.h"
#include "platform/coding/date.h"

namespace varnel::auth {

// A storage wrapped so that it is told apart by the wrapper's identity.
template <class T>
class HashableReference final {
 public:
  explicit HashableReference(std::shared_ptr<T> wrapped) : wrapped_(std::move(wrapped)) {}
  const std::shared_ptr<T>& wrapped() const noexcept { return wrapped_; }
  std::string description() const { return wrapped_->description(); }

 private:
  std::shared_ptr<T> wrapped_;
};

class AggregateStorage final : public AsyncKeyValueStorage {
 public:
  class Error final : public platform::TypedError<Error> {
   public:
    enum class Kind {
      allStoragesFailedToGetValue,  // every member failed a read, or a removal
      allStoragesFailedToSetValue,  // every member tried by a write failed
      noStorageAvailable,           // a read or write found no members
      storagesFailedToRemoveValue,  // some (not all) members failed a removal
    };
    Error(Kind kind, std::vector<platform::Error> errors)
        : kind_(kind), errors_(std::move(errors)) {}

    Kind kind() const noexcept { return kind_; }
    // The members' own errors, in the order described for each case.
    const std::vector<platform::Error>& errors() const noexcept { return errors_; }

    std::string description() const override;
    std::optional<std::string> domain() const override {
      return "VarnelAuth.AggregateStorage.Error";
    }
    std::optional<std::int64_t> code() const override { return static_cast<std::int64_t>(kind_); }

   private:
    Kind kind_;
    std::vector<platform::Error> errors_;
  };

  using Member = HashableReference<AsyncKeyValueStorage>;

  // Highest priority first.
  explicit AggregateStorage(std::vector<std::shared_ptr<AsyncKeyValueStorage>> storages);

  const std::vector<std::shared_ptr<const Member>>& storages() const noexcept { return storages_; }
  std::string description() const override { return "VarnelAuth.AggregateStorage"; }

  void getValue(const std::string& key, CodableType type, GetCompletion completion) override;
  void setValue(AnyCodable value, const std::string& key, StorageCompletion completion) override;
  void removeValue(const std::string& key, StorageCompletion completion) override;
  // Removes, from each member, an entry whose value `shouldRemove` approves
  // (file members judge under the file's lock); succeeds only when no member
  // failed, and reports whether any member removed one.
  void removeValueIf(const std::string& key, CodableType type, StoredValueTest shouldRemove,
                     ConditionalCompletion completion) override;

  // How members see an entry of a value of `valueType`.
  static CodableType entryType(CodableType valueType);
  static AnyCodable makeEntry(AnyCodable value, platform::coding::Date date);

 private:
  struct ReadState;
  void finishRead(const std::shared_ptr<ReadState>& state);
  void repair(const std::shared_ptr<ReadState>& state, std::size_t winner);

  std::vector<std::shared_ptr<const Member>> storages_;
};

}  // namespace varnel::auth
