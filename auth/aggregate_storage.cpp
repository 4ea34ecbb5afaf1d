/*
 * Fans reads and removals out to all members, and walks writes down the priority list, stamping
 * each value with a date so that copies can be compared later. A read gathers its answers in a
 * shared ReadState; once the dispatch group empties, finishRead() picks a winner and, if at least
 * two members answered and one holds an entry, repair() refreshes stale copies before the caller
 * is answered. Plain writes and the last step of a repair share writeWithFallback(). Members may
 * answer on different threads, so each read or removal guards its collected answers with its own
 * mutex and releases it before calling the completion.
 */
#include "auth/aggregate_storage.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "auth/storage_entry.h"
#include "platform/coding/errors.h"
#include "platform/dispatch/dispatch.h"

namespace varnel::auth {
namespace {

namespace coding = platform::coding;
using platform::dispatch::Group;
using platform::dispatch::Queue;

// The mutex covers the text, the newline and the flush together, so lines from operations running
// at the same time do not mix.
void logLine(const std::string& line) {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void logSetFailure(const AggregateStorage::Member& member, const platform::Error& error) {
  logLine("Storage: Fail to set value to " + member.description() + ": " + error.description());
}

void logGetFailure(const AggregateStorage::Member& member, const platform::Error& error) {
  logLine("Storage: Fail to get value from " + member.description() + ": " + error.description());
}

// One attempt of a fallback write: writes to `member` and reports.
using WriteAttempt = std::function<void(const AggregateStorage::Member& member,
                                        std::function<void(platform::Result<void>)> done)>;

// Tries `candidates` in order until one accepts; logs each failure and the
// move to the next candidate.
void writeWithFallback(std::vector<std::shared_ptr<const AggregateStorage::Member>> candidates,
                       std::size_t index, std::vector<platform::Error> errors, WriteAttempt attempt,
                       StorageCompletion completion) {
  // The pointer is copied out before the list moves into the callback, which also holds it so that
  // the member outlives its own asynchronous write. The list must not be empty: setValue() checks
  // for that, and repair() passes at least one member.
  const auto member = candidates[index];
  // The callback gets a copy of attempt rather than the moved original, because attempt is the
  // very function being called here.
  attempt(*member,
          [candidates = std::move(candidates), index, errors = std::move(errors), attempt,
           completion = std::move(completion), member](platform::Result<void> result) mutable {
            if (result.isSuccess()) {
              completion(platform::success());
              return;
            }
            const platform::Error error = *result.failure();
            errors.push_back(error);
            logSetFailure(*member, error);
            // By now errors holds one entry per candidate, in the order tried, and that list goes
            // to the caller.
            if (index + 1 >= candidates.size()) {
              completion(platform::failure(AggregateStorage::Error(
                  AggregateStorage::Error::Kind::allStoragesFailedToSetValue, std::move(errors))));
              return;
            }
            logLine("Storage:  Will try set value to " + candidates[index + 1]->description());
            // The captured state is moved on to the next step, so a member must report only once
            // per attempt. The next candidate's name has to be logged before this move empties the
            // list.
            writeWithFallback(std::move(candidates), index + 1, std::move(errors),
                              std::move(attempt), std::move(completion));
          });
}

// Skips a repair write when the member now holds an entry at least as new.
StoredValueTest olderThan(coding::Date date) {
  // A failed read or a missing entry allows the write. Equal dates do not: with a stored date of
  // 20 and a repair dated 20, the copy is already current.
  return [date](const platform::Result<StoredValue>& current) {
    if (current.isFailure()) return true;
    const StorageEntry* entry = StorageEntry::of(*current.success());
    return entry == nullptr || entry->date < date;
  };
}

}  // namespace

// Joins the members' messages in a list: two errors "a" and "b" on a failed write give
// "allStoragesFailedToSetValue([a, b])". With no storage available there is no list to show, so
// the bare name is returned.
std::string AggregateStorage::Error::description() const {
  std::string text;
  switch (kind_) {
    case Kind::allStoragesFailedToGetValue:
      text = "allStoragesFailedToGetValue";
      break;
    case Kind::allStoragesFailedToSetValue:
      text = "allStoragesFailedToSetValue";
      break;
    case Kind::noStorageAvailable:
      return "noStorageAvailable";
    case Kind::storagesFailedToRemoveValue:
      text = "storagesFailedToRemoveValue";
      break;
  }
  text += "([";
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) text += ", ";
    text += errors_[i].description();
  }
  return text + "])";
}

// Keeps the given order, which is the priority order for writes and the tie-break for reads. The
// storages must not be null, since they are called without a check.
AggregateStorage::AggregateStorage(std::vector<std::shared_ptr<AsyncKeyValueStorage>> storages) {
  storages_.reserve(storages.size());
  for (auto& storage : storages) storages_.push_back(std::make_shared<const Member>(storage));
}

CodableType AggregateStorage::entryType(CodableType valueType) {
  return StorageEntry::type(std::move(valueType));
}

AnyCodable AggregateStorage::makeEntry(AnyCodable value, coding::Date date) {
  return AnyCodable::make(StorageEntry{std::move(value), date});
}

void AggregateStorage::setValue(AnyCodable value, const std::string& key,
                                StorageCompletion completion) {
  if (storages_.empty()) {
    completion(platform::failure(Error(Error::Kind::noStorageAvailable, {})));
    return;
  }
  // The entry is built once, so each candidate is offered the same date. If the first member
  // refuses and the second accepts, the first may still hold an older entry; the later date is
  // what lets a read prefer the second.
  const AnyCodable entry = makeEntry(std::move(value), std::chrono::system_clock::now());
  writeWithFallback(
      storages_, 0, {},
      [entry, key](const Member& member, std::function<void(platform::Result<void>)> done) {
        member.wrapped()->setValue(entry, key, std::move(done));
      },
      std::move(completion));
}

// What one read shares between the members' callbacks and the final step. Each operation has its
// own, so overlapping reads do not touch each other's answers.
struct AggregateStorage::ReadState {
  std::string key;
  CodableType entryType;
  GetCompletion completion;
  std::mutex mutex;
  // Sized before any member is asked, so a callback only fills its own slot, and the index tells
  // which member answered.
  std::vector<std::optional<platform::Result<StoredValue>>> results;  // by member
};

void AggregateStorage::getValue(const std::string& key, CodableType type,
                                GetCompletion completion) {
  if (storages_.empty()) {
    completion(platform::failure(Error(Error::Kind::noStorageAvailable, {})));
    return;
  }
  auto state = std::make_shared<ReadState>();
  state->key = key;
  state->entryType = entryType(std::move(type));
  state->completion = std::move(completion);
  state->results.resize(storages_.size());
  const Group group;
  // Every member is asked before any answer is awaited.
  for (std::size_t i = 0; i < storages_.size(); ++i) {
    // Entered before the call because a member might answer at once, and its leave() must have an
    // enter() to match.
    group.enter();
    storages_[i]->wrapped()->getValue(key, state->entryType,
                                      [state, i, group](platform::Result<StoredValue> result) {
                                        {
                                          const std::lock_guard lock(state->mutex);
                                          state->results[i] = std::move(result);
                                        }
                                        group.leave();
                                      });
  }
  // Holding self keeps the storage alive until the read is finished, even if the caller drops it.
  // This needs the object to be owned by a shared_ptr.
  group.notify(Queue::global(),
               [self = std::static_pointer_cast<AggregateStorage>(shared_from_this()), state] {
                 self->finishRead(state);
               });
}

// Runs after all members have answered. An answer of "nothing stored" counts as answered, not as a
// failure, so a read fails only when no member could answer.
void AggregateStorage::finishRead(const std::shared_ptr<ReadState>& state) {
  std::vector<platform::Error> errors;
  std::vector<std::size_t> answered;
  {
    const std::lock_guard lock(state->mutex);
    for (std::size_t i = 0; i < storages_.size(); ++i) {
      const auto& result = state->results[i];
      if (!result) continue;
      if (const platform::Error* error = result->failure()) {
        logGetFailure(*storages_[i], *error);
        errors.push_back(*error);
      } else {
        answered.push_back(i);
      }
    }
  }
  if (answered.empty()) {
    state->completion(
        platform::failure(Error(Error::Kind::allStoragesFailedToGetValue, std::move(errors))));
    return;
  }
  // Unwraps the caller's value from a member's entry; no entry becomes an empty value.
  const auto valueOf = [&](std::size_t member) -> StoredValue {
    const StorageEntry* entry = StorageEntry::of(*state->results[member]->success());
    if (entry == nullptr) return std::nullopt;
    return entry->value;
  };
  // With a single answer there is nothing to compare, so it is returned without any repair, even
  // if the other members failed.
  if (answered.size() == 1) {
    state->completion(platform::success(valueOf(answered.front())));
    return;
  }
  // Nothing counts as the distant past; the first met stays unless a later
  // one is strictly newer.
  std::size_t winner = answered.front();
  // With dates none, 20, 20 and 10 the second member wins: it beats the empty one, the equal date
  // is not strictly newer, and 10 is older.
  for (const std::size_t member : answered) {
    const StorageEntry* candidate = StorageEntry::of(*state->results[member]->success());
    const StorageEntry* best = StorageEntry::of(*state->results[winner]->success());
    if (candidate != nullptr && (best == nullptr || candidate->date > best->date)) winner = member;
  }
  // The winner has no entry only if none of the answering members has one, so the key is simply
  // absent.
  if (StorageEntry::of(*state->results[winner]->success()) == nullptr) {
    state->completion(platform::success(StoredValue()));
    return;
  }
  repair(state, winner);
}

// Works in two passes, the second starting only when the first is done. With dates 10, 30 and 20,
// the first pass offers the entry dated 30 to the first and third members; the second then offers
// it to the first member, which needs no further write if it took the repair.
void AggregateStorage::repair(const std::shared_ptr<ReadState>& state, std::size_t winner) {
  const StorageEntry winning = *StorageEntry::of(*state->results[winner]->success());
  const AnyCodable entry = AnyCodable::make(winning);
  const StoredValueTest shouldWrite = olderThan(winning.date);

  // Stale copies in the members that held an entry.
  const Group group;
  for (std::size_t i = 0; i < storages_.size(); ++i) {
    // Members that failed or held nothing are left out here. Those ranked above the winner may
    // still get the entry in the second pass.
    if (i == winner || !state->results[i] || state->results[i]->isFailure() ||
        StorageEntry::of(*state->results[i]->success()) == nullptr) {
      continue;
    }
    group.enter();
    // The outcome is ignored: a failed repair must not turn a successful read into an error.
    storages_[i]->wrapped()->setValueIf(entry, state->key, state->entryType, shouldWrite,
                                        [group](platform::Result<bool>) { group.leave(); });
  }

  // Then once more through the write rule, from the first member up to the
  // winner's; a member that already holds it (or newer) accepts at once.
  group.notify(Queue::global(), [self =
                                     std::static_pointer_cast<AggregateStorage>(shared_from_this()),
                                 state, winner, entry, shouldWrite, value = winning.value] {
    // The + 1 includes the winner itself, so a winner at index 1 gives two candidates, 0 and 1.
    // Members ranked below the winner are not tried.
    std::vector<std::shared_ptr<const Member>> candidates(
        self->storages_.begin(), self->storages_.begin() + static_cast<std::ptrdiff_t>(winner) + 1);
    writeWithFallback(
        std::move(candidates), 0, {},
        [state, entry, shouldWrite](const Member& member,
                                    std::function<void(platform::Result<void>)> done) {
          member.wrapped()->setValueIf(entry, state->key, state->entryType, shouldWrite,
                                       [done = std::move(done)](platform::Result<bool> result) {
                                         // A write skipped by the test reports success with false,
                                         // and counts as accepted just like a real write; only a
                                         // failure moves on to the next candidate.
                                         if (const platform::Error* error = result.failure()) {
                                           done(platform::failure(*error));
                                         } else {
                                           done(platform::success());
                                         }
                                       });
        },
        [state, value](platform::Result<void>) {
          // The caller gets the winning value whatever the repair achieved, but only after both
          // passes have ended.
          state->completion(platform::success(StoredValue(value)));
        });
  });
}

namespace {

// Collects the members' answers to a removal; succeeds when none failed.
struct RemovalState {
  std::mutex mutex;
  std::vector<platform::Error> errors;
  bool removedAny = false;
};

// Of three members, one error gives storagesFailedToRemoveValue and three give
// allStoragesFailedToGetValue. With no members the counts match at 0, so the latter is returned
// with an empty error list. Callers hold the state's mutex.
platform::Result<void> removalResult(const RemovalState& state, std::size_t members) {
  if (members > 0 && state.errors.empty()) return platform::success();
  const auto kind = state.errors.size() == members
                        ? AggregateStorage::Error::Kind::allStoragesFailedToGetValue
                        : AggregateStorage::Error::Kind::storagesFailedToRemoveValue;
  return platform::failure(AggregateStorage::Error(kind, state.errors));
}

}  // namespace

// Asks every member even after one has failed, and does not undo removals that succeeded. Errors
// are listed in the order they arrive, not by priority.
void AggregateStorage::removeValue(const std::string& key, StorageCompletion completion) {
  auto state = std::make_shared<RemovalState>();
  const Group group;
  for (const auto& member : storages_) {
    group.enter();
    member->wrapped()->removeValue(key, [state, group](platform::Result<void> result) {
      if (const platform::Error* error = result.failure()) {
        const std::lock_guard lock(state->mutex);
        state->errors.push_back(*error);
      }
      group.leave();
    });
  }
  // Only the member count is captured, not the storage itself, as the final step needs nothing
  // else from it.
  group.notify(Queue::global(),
               [state, members = storages_.size(), completion = std::move(completion)] {
                 std::unique_lock lock(state->mutex);
                 const platform::Result<void> result = removalResult(*state, members);
                 lock.unlock();
                 completion(result);
               });
}

void AggregateStorage::removeValueIf(const std::string& key, CodableType type,
                                     StoredValueTest shouldRemove,
                                     ConditionalCompletion completion) {
  // Members hold entries: the caller's test sees the entry's value.
  const StoredValueTest onEntry =
      [shouldRemove = std::move(shouldRemove)](const platform::Result<StoredValue>& current) {
        // A failed read reaches the caller's test unchanged, so the test itself decides what a
        // failure means.
        if (current.isFailure()) return shouldRemove(current);
        const StorageEntry* entry = StorageEntry::of(*current.success());
        // A missing entry is shown to the test as an empty value, the same form in which a read
        // reports an absent key.
        if (entry == nullptr) return shouldRemove(platform::success(StoredValue()));
        return shouldRemove(platform::success(StoredValue(entry->value)));
      };
  const CodableType entries = entryType(std::move(type));
  auto state = std::make_shared<RemovalState>();
  const Group group;
  for (const auto& member : storages_) {
    group.enter();
    member->wrapped()->removeValueIf(key, entries, onEntry,
                                     [state, group](platform::Result<bool> result) {
                                       {
                                         const std::lock_guard lock(state->mutex);
                                         if (const platform::Error* error = result.failure()) {
                                           state->errors.push_back(*error);
                                         } else if (*result.success()) {
                                           // Set only when a member reports true; a member whose
                                           // test said no reports success with false and leaves
                                           // the flag alone.
                                           state->removedAny = true;
                                         }
                                       }
                                       group.leave();
                                     });
  }
  group.notify(Queue::global(),
               [state, members = storages_.size(), completion = std::move(completion)] {
                 std::unique_lock lock(state->mutex);
                 const platform::Result<void> result = removalResult(*state, members);
                 // Copied while the mutex is held, so that the completion can run after it is
                 // released.
                 const bool removedAny = state->removedAny;
                 lock.unlock();
                 // One failure outweighs any removals, so an error here does not mean that every
                 // member still holds its entry.
                 if (const platform::Error* error = result.failure()) {
                   completion(platform::failure(*error));
                 } else {
                   completion(removedAny);
                 }
               });
}

}  // namespace varnel::auth
