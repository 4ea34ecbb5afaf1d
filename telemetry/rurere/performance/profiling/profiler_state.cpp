#include "telemetry/rurere/performance/profiling/profiler_state.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include "telemetry/rurere/core/thread_wrapper.h"
#include "telemetry/rurere_crash/recording/tools/threads.h"

namespace rurere {
namespace {

// Thread names come from outside: invalid bytes become U+FFFD here, so that
// no later dump of the tables can throw.
std::string validUTF8(const std::string& text) {
  const std::string quoted =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

// The longest thread name the kernel keeps.
constexpr std::size_t kKernelThreadNameLength = 15;

std::string kernelName(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path.substr(0, kKernelThreadNameLength));
}

// The names the kernel gives the main thread at exec: the executed path's
// last part (cut as the kernel cuts it), which is also the program's own
// file name unless it ran through a link, or its argv[0].
const std::vector<std::string>& defaultMainThreadNames() {
  static const auto* names = [] {
    auto* result = new std::vector<std::string>();  // never destroyed: used at exit
    if (const auto executed = ::getauxval(AT_EXECFN); executed != 0) {
      result->push_back(kernelName(reinterpret_cast<const char*>(executed)));
    }
    char target[4096];
    const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
      result->push_back(kernelName(std::string_view(target, static_cast<std::size_t>(length))));
    }
    if (program_invocation_short_name != nullptr) {
      result->push_back(kernelName(program_invocation_short_name));
    }
    return result;
  }();
  return *names;
}

}  // namespace

bool rurere_is_default_main_thread_name(const std::string& name) {
  if (name.empty()) return true;
  for (const auto& candidate : defaultMainThreadNames()) {
    if (!candidate.empty() && name == candidate) return true;
  }
  return false;
}

std::string rurere_frame_address_text(std::uint64_t address) {
  char digits[16];
  for (int i = 15; i >= 0; --i) {
    digits[i] = "0123456789abcdef"[address & 0xF];
    address >>= 4;
  }
  return "0x" + std::string(digits, sizeof digits);
}

std::shared_ptr<RurereProfilerState> RurereProfilerState::make() {
  std::shared_ptr<RurereProfilerState> state(new RurereProfilerState());
  const std::weak_ptr<RurereProfilerState> weakState = state;
  RurereThreadWrapper::onMainThread([weakState] {
    if (const auto strong = weakState.lock()) strong->cacheMainThreadID();
  });
  return state;
}

void RurereProfilerState::cacheMainThreadID() {
  const auto thread = static_cast<std::uint64_t>(current_mach_thread());
  const std::lock_guard lock(lock_);
  if (thread != 0 && thread != 0xFFFFFFFF) mainThreadID_ = thread;
}

std::uint64_t RurereProfilerState::mainThreadID() const {
  const std::lock_guard lock(lock_);
  return mainThreadID_;
}

void RurereProfilerState::mutate(const std::function<void(RurereProfilerMutableState&)>& block) {
  const std::lock_guard lock(lock_);
  block(mutableState_);
}

void RurereProfilerState::appendBacktrace(const profiling::Backtrace& backtrace) {
  const std::uint64_t threadID = backtrace.threadMetadata.threadID;
  const std::string key = std::to_string(threadID);
  const std::lock_guard lock(lock_);
  RurereProfilerMutableState& state = mutableState_;

  nlohmann::json& metadata = state.threadMetadata[key];
  if (!metadata.is_object()) metadata = nlohmann::json::object();
  // Name and priority are fixed by the first record that carries them.
  // On Linux the main thread always has a name, the executable's, until
  // the app sets one: that default reads as no name, and a name the app set
  // wins.
  if (!metadata.contains("name")) {
    const bool isMain = mainThreadID_ != 0 && mainThreadID_ == threadID;
    if (isMain && rurere_is_default_main_thread_name(backtrace.threadMetadata.name)) {
      metadata["name"] = "main";
    } else if (!backtrace.threadMetadata.name.empty()) {
      metadata["name"] = validUTF8(backtrace.threadMetadata.name);
    }
  }
  if (backtrace.threadMetadata.priority != -1 && !metadata.contains("priority")) {
    metadata["priority"] = backtrace.threadMetadata.priority;
  }

  std::vector<std::size_t> stack;
  stack.reserve(backtrace.addresses.size());
  std::string stackKey;
  for (const std::uint64_t address : backtrace.addresses) {
    std::string text = rurere_frame_address_text(address);
    std::size_t index = 0;
    if (const auto found = state.frameIndexLookup.find(text);
        found != state.frameIndexLookup.end()) {
      index = found->second;
    } else {
      index = state.frames.size();
      state.frameIndexLookup.emplace(text, index);
      state.frames.push_back(std::move(text));
    }
    if (!stack.empty()) stackKey += '|';
    stackKey += std::to_string(index);
    stack.push_back(index);
  }

  RurereSample sample;
  sample.absoluteTimestamp = backtrace.absoluteTimestamp;
  sample.threadID = threadID;
  if (const auto found = state.stackIndexLookup.find(stackKey);
      found != state.stackIndexLookup.end()) {
    sample.stackIndex = found->second;
  } else {
    sample.stackIndex = state.stacks.size();
    state.stackIndexLookup.emplace(std::move(stackKey), sample.stackIndex);
    state.stacks.push_back(std::move(stack));
  }
  state.samples.push_back(std::move(sample));
}

RurereProfilingData RurereProfilerState::copyProfilingData() const {
  const std::lock_guard lock(lock_);
  RurereProfilingData data;
  data.samples = mutableState_.samples;
  for (const auto& stack : mutableState_.stacks) data.stacks.push_back(stack);
  for (const auto& frame : mutableState_.frames)
    data.frames.push_back({{"instruction_addr", frame}});
  data.threadMetadata = mutableState_.threadMetadata;
  return data;
}

}  // namespace rurere
