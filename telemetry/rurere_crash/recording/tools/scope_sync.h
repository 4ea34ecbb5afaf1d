// Plain-memory copies of the scope (user, dist, context, environment, tags,
// extras, fingerprint, level: each a JSON text) and a ring of breadcrumb
// JSON texts, kept for the crash report writer.
//
// The setters allocate and run on the scope observer's thread (one thread at
// a time), never in a signal handler. The fatal path reads the record through
// scope_sync_get_state with the other threads suspended; it never takes a
// lock. Every text is published with one atomic pointer exchange before the
// old text is freed, so a writer stopped at any instruction never leaves a
// reader with a freed or half-written text.
#pragma once

#include <atomic>
#include <cstdint>

struct ScopeSyncState {
  std::atomic<char*> user{nullptr};
  std::atomic<char*> dist{nullptr};
  std::atomic<char*> context{nullptr};
  std::atomic<char*> environment{nullptr};
  std::atomic<char*> tags{nullptr};
  std::atomic<char*> extras{nullptr};
  std::atomic<char*> fingerprint{nullptr};
  std::atomic<char*> level{nullptr};
  // The breadcrumb ring: maxCrumbs entries, the next one written at
  // currentCrumb. Readers load maxCrumbs before breadcrumbs.
  std::atomic<std::atomic<char*>*> breadcrumbs{nullptr};
  std::atomic<std::int64_t> maxCrumbs{0};
  std::atomic<std::int64_t> currentCrumb{0};
};

const ScopeSyncState& scope_sync_get_state();

// Each setter stores a private copy of the text; null clears.
void scope_sync_set_user(const char* json);
void scope_sync_set_dist(const char* json);
void scope_sync_set_context(const char* json);
void scope_sync_set_environment(const char* json);
void scope_sync_set_tags(const char* json);
void scope_sync_set_extras(const char* json);
void scope_sync_set_fingerprint(const char* json);
void scope_sync_set_level(const char* json);

// Makes an empty ring of maxCrumbs entries (replacing any ring before).
void scope_sync_init_breadcrumbs(std::int64_t maxCrumbs);
// Stores a copy at the write index, replacing what was there, and advances
// the index modulo maxCrumbs. Does nothing without a ring.
void scope_sync_add_breadcrumb(const char* json);
void scope_sync_clear_breadcrumbs();
// Frees every text and the breadcrumb ring.
void scope_sync_clear();
