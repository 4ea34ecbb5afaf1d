// Turns a stored crash report into the text the object layer reads: the
// report is decoded and re-encoded (pretty-printed), and the integer
// timestamps of the report information become UTC date text.
//
// Runs at the next launch, never on the fatal path: it allocates. Stateless;
// any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Nullopt (logged) when the report cannot be decoded or nests deeper than
// 100 containers.
std::optional<std::string> rurerecrashcrf_fixupCrashReport(std::string_view crashReport);
