// Reading a dropped log file for the analyzer: the whole file in one buffer,
// its UTF-8 checked where it lies.
//
// The size is taken from the open descriptor before a byte is read, so a file
// over the limit is refused at once however large it is. Otherwise the bytes
// are read once, straight into the string that the analyzer goes on to keep,
// and checked as UTF-8 in place: the peak is the file's size and a few pages,
// with no second copy and no decoded (UTF-16) text. The file is read as it
// stood when its size was taken: bytes appended while it is read are left
// out, and a file cut short meanwhile gives what was left of it.
//
// The reading and the check go a few MiB at a time, and a StopCheck, when
// given, is asked before the room for the text is taken and before each
// piece: told to stop, the reader lets go of what it has read and gives
// LogFileFailure::stopped.
//
// Only regular files are read; the descriptor is opened without blocking, so
// a pipe put in place of the checked file cannot hold the reader. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/analyzer/stop_check.h"
#include "platform/foundation/result.h"

namespace pexamo {

// Why a log file gives no text.
enum class LogFileFailure {
  unreadable,  // missing, not a regular file, or a read failed
  tooLarge,    // larger than the limit; nothing of it was read
  notUTF8,
  stopped,  // the StopCheck said stop before the file was read and checked
};

std::string_view describe(LogFileFailure failure);

// The text of the file at `path` when it holds at most `maxBytes` bytes of
// valid UTF-8.
platform::Result<std::string, LogFileFailure> readLogFileText(const std::filesystem::path& path,
                                                              std::int64_t maxBytes,
                                                              const StopCheck& stop = StopCheck());

}  // namespace pexamo
