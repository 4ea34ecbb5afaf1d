/*
 * Keeps one process-wide record of heap-allocated texts behind atomic pointers. Every change, to a
 * single text or to a ring entry, goes through replace, which swaps in a finished copy and then
 * frees the old one. The ring has to be set up before breadcrumbs are stored, and clearing the
 * scope removes it again.
 */
#include "telemetry/rurere_crash/recording/tools/scope_sync.h"

#include <cstring>
#include <memory>

namespace {

// Atomics only: trivially destructible, so the fatal path may read it even
// during exit.
ScopeSyncState& state() {
  // The members have constant initialisers, so the instance needs no set-up at run time and
  // reading it takes no initialisation lock.
  static ScopeSyncState instance;
  return instance;
}

std::unique_ptr<char[]> copyOf(const char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t length = std::strlen(text);
  auto copy = std::make_unique<char[]>(length + 1);
  std::memcpy(copy.get(), text, length + 1);
  return copy;
}

void replace(std::atomic<char*>& slot, const char* text) {
  // The copy is complete before the exchange, and if its allocation throws, the slot keeps its old
  // text. A null text empties the slot.
  std::unique_ptr<char[]> old(slot.exchange(copyOf(text).release()));
}

void freeRing() {
  auto& s = state();
  // The pointer goes before the count, so a reader that stops this thread in between can see a
  // null ring with the old count and has to test the pointer.
  std::atomic<char*>* ring = s.breadcrumbs.exchange(nullptr);
  const std::int64_t count = s.maxCrumbs.exchange(0);
  s.currentCrumb.store(0);
  if (ring == nullptr) return;
  for (std::int64_t i = 0; i < count; ++i) replace(ring[i], nullptr);
  std::unique_ptr<std::atomic<char*>[]> owner(ring);
}

}  // namespace

const ScopeSyncState& scope_sync_get_state() {
  return state();
}

void scope_sync_set_user(const char* json) {
  replace(state().user, json);
}
void scope_sync_set_dist(const char* json) {
  replace(state().dist, json);
}
void scope_sync_set_context(const char* json) {
  replace(state().context, json);
}
void scope_sync_set_environment(const char* json) {
  replace(state().environment, json);
}
void scope_sync_set_tags(const char* json) {
  replace(state().tags, json);
}
void scope_sync_set_extras(const char* json) {
  replace(state().extras, json);
}
void scope_sync_set_fingerprint(const char* json) {
  replace(state().fingerprint, json);
}
void scope_sync_set_level(const char* json) {
  replace(state().level, json);
}

void scope_sync_init_breadcrumbs(std::int64_t maxCrumbs) {
  freeRing();
  if (maxCrumbs <= 0) return;
  auto ring = std::make_unique<std::atomic<char*>[]>(static_cast<std::size_t>(maxCrumbs));
  // Entries must be null before use, because replace frees whatever a slot holds.
  for (std::int64_t i = 0; i < maxCrumbs; ++i) ring[i].store(nullptr);
  auto& s = state();
  // The ring is published before its count (which freeRing left at zero), so
  // a reader that loads the count first never walks past the ring.
  s.breadcrumbs.store(ring.release());
  s.maxCrumbs.store(maxCrumbs);
}

void scope_sync_add_breadcrumb(const char* json) {
  auto& s = state();
  std::atomic<char*>* ring = s.breadcrumbs.load();
  const std::int64_t count = s.maxCrumbs.load();
  if (ring == nullptr || count <= 0) return;
  const std::int64_t index = s.currentCrumb.load();
  replace(ring[index], json);
  // With three entries the writes go to 0, 1, 2 and then 0 again, so in a full ring the index
  // names the oldest text.
  s.currentCrumb.store((index + 1) % count);
}

void scope_sync_clear_breadcrumbs() {
  auto& s = state();
  std::atomic<char*>* ring = s.breadcrumbs.load();
  const std::int64_t count = s.maxCrumbs.load();
  if (ring != nullptr) {
    for (std::int64_t i = 0; i < count; ++i) replace(ring[i], nullptr);
  }
  // The ring and its capacity stay, so later breadcrumbs start again at entry 0.
  s.currentCrumb.store(0);
}

void scope_sync_clear() {
  auto& s = state();
  for (auto* slot : {&s.user, &s.dist, &s.context, &s.environment, &s.tags, &s.extras,
                     &s.fingerprint, &s.level}) {
    replace(*slot, nullptr);
  }
  freeRing();
}
