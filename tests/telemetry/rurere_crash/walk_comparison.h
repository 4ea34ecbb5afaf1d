// The calling thread's stack walked twice from one frame, by the stack
// cursor and by backtrace(), and whether the two walks agree: backtrace()
// follows the call-frame information as the C++ runtime does, so a frame
// the cursor walks otherwise is walked wrong.
#pragma once

#include <execinfo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"

// The return addresses by the stack cursor and by backtrace(); each list
// starts inside the function that took it.
struct CursorAndBacktrace {
  std::vector<std::uintptr_t> cursor;
  std::vector<std::uintptr_t> reference;
};

// Both walks, taken in the caller's own frame (hence always inlined).
__attribute__((always_inline)) inline void takeBothWalks(CursorAndBacktrace* walks) {
  RurereCrashStackCursor cursor;
  stack_cursor_init_self_thread(&cursor, 0);
  while (cursor.advanceCursor(&cursor)) walks->cursor.push_back(cursor.stackEntry.address);
  void* reference[64];
  const int count = ::backtrace(reference, 64);
  for (int i = 0; i < count; ++i) {
    walks->reference.push_back(reinterpret_cast<std::uintptr_t>(reference[i]));
  }
}

// True when the walks agree from the walking function's caller on, through
// at least `frames` frames: the first address of each list lies in the
// walking function itself (and backtrace() may come through a sanitizer's
// wrapper), so the cursor's second address is sought in backtrace()'s.
inline bool bothWalksAgree(const CursorAndBacktrace& walks, std::size_t frames) {
  if (walks.cursor.size() < frames + 1) return false;
  const auto start = std::find(walks.reference.begin(), walks.reference.end(), walks.cursor[1]);
  const auto overlap = std::min<std::ptrdiff_t>(
      walks.reference.end() - start, static_cast<std::ptrdiff_t>(walks.cursor.size()) - 1);
  return overlap >= static_cast<std::ptrdiff_t>(frames) &&
         std::equal(start, start + overlap, walks.cursor.begin() + 1);
}

inline std::string describeWalks(const CursorAndBacktrace& walks) {
  const auto hex = [](const std::vector<std::uintptr_t>& addresses) {
    std::string text = "{";
    for (const std::uintptr_t address : addresses) {
      char word[24];
      std::snprintf(word, sizeof word, " %#lx", static_cast<unsigned long>(address));
      text += word;
    }
    return text + " }";
  };
  return "cursor " + hex(walks.cursor) + " backtrace() " + hex(walks.reference);
}
