// The samples of one profiler run, folded into de-duplicated tables: frames
// (one per distinct address), stacks (one per distinct list of frames) and
// samples (one per thread per tick), plus each thread's name and priority.
//
// RurereProfilerState is shared (make() only): the sampling thread appends,
// whichever thread captures a transaction copies, and the main thread
// stores its own id; one mutex guards all of it, so a copy is a consistent
// snapshot. Nothing is ever removed while the state lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "telemetry/rurere/performance/profiling/backtrace.h"

namespace rurere {

// One sampled stack of one thread.
struct RurereSample {
  std::uint64_t absoluteTimestamp = 0;
  std::size_t stackIndex = 0;
  std::uint64_t threadID = 0;
  std::optional<std::string> queueAddress;

  bool operator==(const RurereSample&) const = default;
};

// The tables; touched only under the state's lock.
struct RurereProfilerMutableState {
  std::vector<RurereSample> samples;
  // Frame indexes, innermost first.
  std::vector<std::vector<std::size_t>> stacks;
  // The "0x%016llx" text of each frame's address.
  std::vector<std::string> frames;
  // Thread id as decimal text -> {"name"?, "priority"?}.
  nlohmann::json threadMetadata = nlohmann::json::object();
  std::unordered_map<std::string, std::size_t> frameIndexLookup;
  // The stack's frame indexes joined by "|" ("" for an empty stack).
  std::unordered_map<std::string, std::size_t> stackIndexLookup;
};

// A snapshot of the tables for a payload.
struct RurereProfilingData {
  std::vector<RurereSample> samples;
  // [[frame index, ...], ...]
  nlohmann::json stacks = nlohmann::json::array();
  // [{"instruction_addr": text}, ...]
  nlohmann::json frames = nlohmann::json::array();
  nlohmann::json threadMetadata = nlohmann::json::object();
};

class RurereProfilerState final : public std::enable_shared_from_this<RurereProfilerState> {
 public:
  // Asks the main thread to record its id (at once when called there).
  static std::shared_ptr<RurereProfilerState> make();

  // Stores the calling thread's id as the main thread's.
  void cacheMainThreadID();
  std::uint64_t mainThreadID() const;
  void mutate(const std::function<void(RurereProfilerMutableState&)>& block);
  void appendBacktrace(const profiling::Backtrace& backtrace);
  RurereProfilingData copyProfilingData() const;

 private:
  RurereProfilerState() = default;

  mutable std::mutex lock_;
  RurereProfilerMutableState mutableState_;
  std::uint64_t mainThreadID_ = 0;
};

// "0x" and 16 lower-case hex digits.
std::string rurere_frame_address_text(std::uint64_t address);

// True when a main thread of this name still has the name the kernel gave it
// (the executable's, cut to 15 bytes) or none.
bool rurere_is_default_main_thread_name(const std::string& name);

}  // namespace rurere
