// Where an image lies in memory, segment by segment, as the loader's
// lock-free object lookup reports it.
//
// The loader reserves a library's whole span when it maps it (the gaps
// between its segments stay reserved, inaccessible), and reports that span
// as one. The kernel maps the main program segment by segment: where its
// load segments leave gaps (a program linked for large pages), the gaps are
// not its own and may hold other mappings or nothing, and the loader
// reports each segment on its own. The frame header then lies in another
// segment than the code it describes.
//
// Async-signal-safe and safe while other threads are stopped: no
// allocation, no locks, never the loader's lock.
#pragma once

#include <cstdint>

struct RurereCrashImageSpan {
  std::uintptr_t start;
  std::uintptr_t end;
};

// The span the loader reports around address for the image whose link map
// is linkMap: the image's whole reservation, or, for an image mapped
// segment by segment, the one segment that holds address. False when no
// loaded image holds address, or another image than linkMap does.
bool image_span_holding(std::uintptr_t address, std::uintptr_t linkMap, RurereCrashImageSpan* span);
