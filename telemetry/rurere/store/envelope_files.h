// The envelope files of the store on disk: how one is written, how its
// writes are made durable later, and how a start finishes what a writer that
// died mid-write left behind.
//
// An envelope is written to a hidden temporary file named
// ".<name>.<writer pid>.<random>.tmp" (".<...>.replace.tmp" for a new
// version of a stored envelope) in the envelopes folder and renamed to
// <name>; readers list only names without the leading dot. A new envelope's
// write does no fsync: callers batch the syncs of many files
// (sync_envelope_files) on a background queue, so a capture never waits for
// the disk.
//
// All functions are thread-safe; none throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace rurere::store {

// What a write through a temporary file makes, and so what a start does
// with the temporary file when its writer died before the rename.
enum class EnvelopeWrite {
  // A new envelope, made durable later in a batch. A start puts a complete
  // leftover in place.
  create,
  // A new version of a stored envelope (its session's init flag moved onto
  // it), synced before the rename. A start removes a leftover, whole or not:
  // the stored version is still complete, and may have been sent since.
  replace,
};

// Writes `data` to folder/name through a temporary file and a rename (0600).
// False, with `error` set and no temporary file left, when that failed.
bool write_envelope_file(const std::filesystem::path& folder, const std::string& name,
                         std::string_view data, std::error_code* error = nullptr,
                         EnvelopeWrite kind = EnvelopeWrite::create);

// fsyncs each file that still exists, then the folder once (not at all when
// none of the named files exists any more).
void sync_envelope_files(const std::filesystem::path& folder,
                         const std::vector<std::string>& names);

// The parts of a temporary name: the final name, the writer's pid (none
// for names written before the pid was part of them) and the kind of write.
struct TemporaryEnvelopeName {
  std::string finalName;
  std::optional<pid_t> writer;
  EnvelopeWrite kind = EnvelopeWrite::create;
};
std::optional<TemporaryEnvelopeName> parse_temporary_envelope_name(std::string_view fileName);

// True when `bytes` is a whole envelope as the store writes it: a header
// line that is a JSON object, then at least one item, each with a JSON header
// line that declares its length and exactly that many payload bytes, and
// nothing after the last payload.
bool is_complete_envelope(std::span<const std::uint8_t> bytes);

// What a start did with the temporary files of dead writers.
struct RecoveryResult {
  std::vector<std::string> renamed;  // final names now in place
  std::vector<std::string> removed;  // temporary names deleted
};

// Finishes the writes of dead writers in `folder`: a complete new envelope
// is renamed into place (unless that name exists), anything else is removed. Only files whose
// writer is gone are touched: the pid in the name is not a live process (or is this process, which
// is not writing that file), or the file is older than `ageLimit` (a reused pid, or a name without
// one).
RecoveryResult recover_interrupted_envelope_writes(
    const std::filesystem::path& folder, std::chrono::seconds ageLimit = std::chrono::minutes(10));

}  // namespace rurere::store
