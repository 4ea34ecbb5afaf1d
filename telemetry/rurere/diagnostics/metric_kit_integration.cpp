/*
 * Turns diagnostic reports (crashes, hangs, CPU and disk-write exceptions) into events and hands
 * them to the event capture. The manager calls a small delegate, which forwards to the
 * integration; a handler for the kind of report fills in the exception parameters, and
 * captureMXEvent converts the call stack tree. Depending on the tree's shape that gives one event
 * holding all threads, or separate events for the paths found below the root frames. The mutex
 * guards the in-app logic and the manager pointer, and it is released before the manager is
 * called.
 */
#include "telemetry/rurere/diagnostics/metric_kit_integration.h"

#include <algorithm>
#include <locale>
#include <map>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/core/exception.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/mechanism.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere/integrations/event_capture.h"
#include "telemetry/rurere/integrations/in_app_logic.h"
#include "telemetry/rurere/threads/stack_entry_mapper.h"

namespace rurere {

namespace {

std::string upper(std::string text) {
  // The unsigned char parameter matters because toupper is undefined for negative values other
  // than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Subtracting the frame's offset gives the address its image starts from: address 0x5010 with
// offset 0x1010 gives 0x4000.
std::uint64_t imageAddressOf(const RurereMXFrame& frame) {
  return frame.address - static_cast<std::uint64_t>(frame.offsetIntoBinaryTextSegment);
}

// The first sub-frame of `parent` whose address has not been processed.
const RurereMXFrame* firstUnprocessedSubFrame(const RurereMXFrame* parent,
                                              const std::unordered_set<std::uint64_t>& processed) {
  // Root frames have no parent and leaves may have no sub-frame list; both count as having no
  // candidate.
  if (!parent || !parent->subFrames) return nullptr;
  for (const auto& sub : *parent->subFrames) {
    if (!processed.contains(sub.address)) return &sub;
  }
  return nullptr;
}

}  // namespace

std::string RurereMXMeasurement::formatted() const {
  std::ostringstream out;
  // The classic locale keeps the number free of digit grouping and decimal commas, whatever the
  // global locale is.
  out.imbue(std::locale::classic());
  out << value << ' ' << unit;
  return out.str();
}

namespace {

// Passes the manager's callbacks on to the integration. It holds a plain reference and does not
// keep its owner alive, which is why the owner detaches it from the manager before going away.
class ManagerDelegate final : public RurereMXManagerDelegate {
 public:
  explicit ManagerDelegate(RurereMetricKitIntegration& owner) : owner_(owner) {}
  void didReceiveCrashDiagnostic(const std::string& exceptionType, const std::string& exceptionCode,
                                 const std::string& signal,
                                 const RurereMXCallStackTree& callStackTree,
                                 RurereDate timeStampBegin, RurereDate timeStampEnd) override {
    owner_.didReceiveCrashDiagnostic(exceptionType, exceptionCode, signal, callStackTree,
                                     timeStampBegin, timeStampEnd);
  }
  void didReceiveCpuExceptionDiagnostic(const RurereMXMeasurement& totalCPUTime,
                                        const RurereMXMeasurement& totalSampledTime,
                                        const RurereMXCallStackTree& callStackTree,
                                        RurereDate timeStampBegin,
                                        RurereDate timeStampEnd) override {
    owner_.didReceiveCpuExceptionDiagnostic(totalCPUTime, totalSampledTime, callStackTree,
                                            timeStampBegin, timeStampEnd);
  }
  void didReceiveDiskWriteExceptionDiagnostic(const RurereMXMeasurement& totalWritesCaused,
                                              const RurereMXCallStackTree& callStackTree,
                                              RurereDate timeStampBegin,
                                              RurereDate timeStampEnd) override {
    owner_.didReceiveDiskWriteExceptionDiagnostic(totalWritesCaused, callStackTree, timeStampBegin,
                                                  timeStampEnd);
  }
  void didReceiveHangDiagnostic(const RurereMXMeasurement& hangDuration,
                                const RurereMXCallStackTree& callStackTree,
                                RurereDate timeStampBegin, RurereDate timeStampEnd) override {
    owner_.didReceiveHangDiagnostic(hangDuration, callStackTree, timeStampBegin, timeStampEnd);
  }

 private:
  RurereMetricKitIntegration& owner_;
};

}  // namespace

RurereMetricKitIntegration::RurereMetricKitIntegration(std::shared_ptr<RurereEventCapture> capture)
    : capture_(std::move(capture)), managerDelegate_(std::make_shared<ManagerDelegate>(*this)) {}

RurereMetricKitIntegration::~RurereMetricKitIntegration() {
  // The delegate refers to this object, so the manager has to be paused and detached before the
  // members are destroyed.
  stopReceiving();
}

bool RurereMetricKitIntegration::installWithOptions(const RurereOptions& options) {
  if (!RurereBaseIntegration::installWithOptions(options)) return false;
  auto logic =
      std::make_shared<const RurereInAppLogic>(options.inAppIncludes(), options.inAppExcludes());
  {
    // The lock covers only this assignment. Converting a report takes the same non-recursive mutex
    // through inAppLogic(), so holding it while reports start could deadlock a delivery.
    const std::lock_guard lock(mutex_);
    inAppLogic_ = std::move(logic);
  }
  // The in-app logic is in place before the source can deliver anything.
  auto manager = RurereDependencyContainer::sharedInstance()->metricKitManager();
  // The delegate is set before reports are requested, so the first one already has a receiver.
  manager->setDelegate(managerDelegate_);
  manager->receiveReports(RurereMXManager::spoolDirectoryIn(options.cacheDirectoryPath));
  const std::lock_guard lock(mutex_);
  // Kept so that stopReceiving can find the manager again; a null pointer there means nothing is
  // being received.
  metricKitManager_ = std::move(manager);
  return true;
}

void RurereMetricKitIntegration::uninstall() {
  // Reports are stopped before the in-app logic is dropped, because a stack converted without it
  // marks all its frames as not in-app.
  stopReceiving();
  const std::lock_guard lock(mutex_);
  inAppLogic_.reset();
}

void RurereMetricKitIntegration::stopReceiving() {
  std::shared_ptr<RurereMXManager> manager;
  {
    const std::lock_guard lock(mutex_);
    // Moving the pointer out under the lock leaves the member null, so a second call, such as the
    // destructor's after uninstall, returns early. Pausing and detaching then run unlocked, since
    // a delivery under way may need the mutex.
    manager = std::move(metricKitManager_);
  }
  if (!manager) return;
  manager->pauseReports();
  manager->setDelegate({});
}

std::shared_ptr<const RurereInAppLogic> RurereMetricKitIntegration::inAppLogic() const {
  const std::lock_guard lock(mutex_);
  // The caller gets its own shared reference, so the logic stays valid even if uninstall resets
  // the member meanwhile.
  return inAppLogic_;
}

void RurereMetricKitIntegration::capture(const std::shared_ptr<RurereEvent>& event) const {
  // Without a capture object the event is dropped silently.
  if (capture_) capture_->captureEvent(event);
}

// The one kind of report that counts as unhandled, which later marks the event's thread as
// crashed. The event is dated by the start of the report's period, and the end time is unused.
void RurereMetricKitIntegration::didReceiveCrashDiagnostic(
    const std::string& exceptionType, const std::string& exceptionCode, const std::string& signal,
    const RurereMXCallStackTree& callStackTree, RurereDate timeStampBegin, RurereDate) {
  captureMXEvent(
      callStackTree,
      RurereMXExceptionParams{.handled = false,
                              .level = RurereEventLevel::error,
                              .exceptionValue = "MachException Type:" + exceptionType +
                                                " Code:" + exceptionCode + " Signal:" + signal,
                              .exceptionType = "MXCrashDiagnostic",
                              .exceptionMechanism = "MXCrashDiagnostic",
                              .timeStampBegin = timeStampBegin});
}

// The process survived this condition, so it is reported as a handled warning and no thread is
// marked as crashed.
void RurereMetricKitIntegration::didReceiveDiskWriteExceptionDiagnostic(
    const RurereMXMeasurement& totalWritesCaused, const RurereMXCallStackTree& callStackTree,
    RurereDate timeStampBegin, RurereDate) {
  captureMXEvent(callStackTree, RurereMXExceptionParams{
                                    .handled = true,
                                    .level = RurereEventLevel::warning,
                                    .exceptionValue = "MXDiskWriteException totalWritesCaused:" +
                                                      totalWritesCaused.formatted(),
                                    .exceptionType = "MXDiskWriteException",
                                    .exceptionMechanism = "mx_disk_write_exception",
                                    .timeStampBegin = timeStampBegin});
}

void RurereMetricKitIntegration::didReceiveCpuExceptionDiagnostic(
    const RurereMXMeasurement& totalCPUTime, const RurereMXMeasurement& totalSampledTime,
    const RurereMXCallStackTree& callStackTree, RurereDate timeStampBegin, RurereDate) {
  // A per-thread tree is rejected before an event is built, so such a report leaves only a log
  // line.
  if (callStackTree.callStackPerThread) {
    RURERE_LOG_WARNING(
        "MXCPUExceptionDiagnostics aren't expected to have call stacks per thread. Ignoring it.");
    return;
  }
  captureMXEvent(callStackTree,
                 RurereMXExceptionParams{
                     .handled = true,
                     .level = RurereEventLevel::warning,
                     .exceptionValue = "MXCPUException totalCPUTime:" + totalCPUTime.formatted() +
                                       " totalSampledTime:" + totalSampledTime.formatted(),
                     .exceptionType = "MXCPUException",
                     .exceptionMechanism = "mx_cpu_exception",
                     .timeStampBegin = timeStampBegin});
}

void RurereMetricKitIntegration::didReceiveHangDiagnostic(
    const RurereMXMeasurement& hangDuration, const RurereMXCallStackTree& callStackTree,
    RurereDate timeStampBegin, RurereDate) {
  captureMXEvent(callStackTree,
                 RurereMXExceptionParams{
                     .handled = true,
                     .level = RurereEventLevel::warning,
                     .exceptionValue = "MXHangDiagnostic hangDuration:" + hangDuration.formatted(),
                     .exceptionType = "MXHangDiagnostic",
                     .exceptionMechanism = "mx_hang_diagnostic",
                     .timeStampBegin = timeStampBegin});
}

// Builds the part that both tree shapes share. The result holds exactly one exception, and callers
// rely on that when they take exceptions->front() to add the stack trace and thread id.
std::shared_ptr<RurereEvent> RurereMetricKitIntegration::createEvent(
    const RurereMXExceptionParams& params) {
  auto event = std::make_shared<RurereEvent>(params.level);
  // Dated by the report instead of the present, as a report can arrive well after the period it
  // describes.
  event->timestamp = params.timeStampBegin;
  auto exception = std::make_shared<RurereException>(params.exceptionValue, params.exceptionType);
  auto mechanism = std::make_shared<RurereMechanism>(params.exceptionMechanism);
  mechanism->handled = params.handled;
  mechanism->synthetic = 1;
  exception->mechanism = std::move(mechanism);
  event->exceptions = std::vector<std::shared_ptr<RurereException>>{std::move(exception)};
  return event;
}

void RurereMetricKitIntegration::captureMXEvent(const RurereMXCallStackTree& callStackTree,
                                                const RurereMXExceptionParams& params) {
  // Without per-thread stacks the root frames are separate samples, so they become separate
  // events. Otherwise the stacks belong together as the threads of a single event.
  if (!callStackTree.callStackPerThread) {
    for (const auto& callStack : callStackTree.callStacks) {
      buildAndCaptureMXEventFor(callStack.callStackRootFrames, params);
    }
    return;
  }
  auto threads = convertToRurereThreads(callStackTree);
  // A per-thread tree without call stacks has nothing to report.
  if (threads.empty()) return;
  auto event = createEvent(params);
  // The first call stack is taken as the one the report is about: it gets the crashed flag, and
  // the exception shares its stack trace object and thread id.
  threads.front()->crashed = !params.handled;
  auto& exception = event->exceptions->front();
  exception->stacktrace = threads.front()->stacktrace;
  exception->threadId = threads.front()->threadId;
  event->threads = std::move(threads);
  event->debugMeta = extractDebugMetaFromMXCallStacks(callStackTree.callStacks);
  capture(event);
}

// Walks each root's tree depth first with an explicit stack and captures an event whenever it
// reaches a leaf with no unvisited sibling. Siblings are pushed on top of each other: for root R
// with leaves A and B the stack grows to R, A, B and is captured once in that form. If A has a
// child C, then R, A, C is captured first and R, A, B afterwards.
void RurereMetricKitIntegration::buildAndCaptureMXEventFor(
    const std::vector<RurereMXFrame>& rootFrames, const RurereMXExceptionParams& params) {
  for (const auto& root : rootFrames) {
    std::vector<const RurereMXFrame*> stack{&root};
    // Frames are recognised by address. Both tables start fresh for each root, so an address that
    // also occurred under an earlier root is visited again.
    std::unordered_set<std::uint64_t> processed;
    std::unordered_map<std::uint64_t, const RurereMXFrame*> parents;
    while (!stack.empty()) {
      const RurereMXFrame* frame = stack.back();
      processed.insert(frame->address);
      if (frame->subFrames) {
        // Frames carry no link to their parent, so it is noted here for the sibling search when a
        // child reaches the top of the stack.
        for (const auto& sub : *frame->subFrames) parents[sub.address] = frame;
      }
      const auto parentIt = parents.find(frame->address);
      const RurereMXFrame* parent = parentIt == parents.end() ? nullptr : parentIt->second;
      const RurereMXFrame* sibling = firstUnprocessedSubFrame(parent, processed);

      if (frame->hasSubFrames() || sibling) {
        // Children go before siblings. A frame with neither left has been fully explored and is
        // popped alone, which returns the walk to the frame below.
        if (const auto* child = firstUnprocessedSubFrame(frame, processed)) {
          stack.push_back(child);
        } else if (sibling) {
          stack.push_back(sibling);
        } else {
          stack.pop_back();
        }
      } else {
        captureEventNotPerThread(stack, params);
        // Removes as many frames as the parent has sub-frames, because the siblings were stacked
        // together. With R, A, B two pops leave R, which then has nothing left and is popped too.
        // A root without sub-frames has no parent, so one pop ends the loop.
        std::size_t pops = parent && parent->subFrames ? parent->subFrames->size() : 1;
        while (pops-- > 0 && !stack.empty()) stack.pop_back();
      }
    }
  }
}

// Reports one path as an event with a single made-up thread. Its id 0 is repeated in the
// exception, which ties the two together, and both share one stack trace object.
void RurereMetricKitIntegration::captureEventNotPerThread(
    const std::vector<const RurereMXFrame*>& frames, const RurereMXExceptionParams& params) {
  auto event = createEvent(params);
  auto thread = std::make_shared<RurereThread>(0);
  thread->crashed = !params.handled;
  thread->stacktrace = convertMXFramesToRurereStacktrace(frames);
  auto& exception = event->exceptions->front();
  exception->stacktrace = thread->stacktrace;
  exception->threadId = 0;
  event->threads = std::vector<std::shared_ptr<RurereThread>>{std::move(thread)};
  event->debugMeta = extractDebugMetaFromMXFrames(frames);
  capture(event);
}

// Makes one thread per call stack. The ids are positions in the list (0, 1, 2), not system thread
// ids, so the front thread used by captureMXEvent has id 0.
std::vector<std::shared_ptr<RurereThread>> RurereMetricKitIntegration::convertToRurereThreads(
    const RurereMXCallStackTree& callStackTree) const {
  std::vector<std::shared_ptr<RurereThread>> threads;
  std::int64_t index = 0;
  for (const auto& callStack : callStackTree.callStacks) {
    auto frames = callStack.flattenedRootFrames();
    if (callStackTree.callStackPerThread) std::reverse(frames.begin(), frames.end());
    auto thread = std::make_shared<RurereThread>(index++);
    thread->stacktrace = convertMXFramesToRurereStacktrace(frames);
    threads.push_back(std::move(thread));
  }
  return threads;
}

std::shared_ptr<RurereStacktrace> RurereMetricKitIntegration::convertMXFramesToRurereStacktrace(
    const std::vector<const RurereMXFrame*>& frames) const {
  // Fetched once for the whole stack, so all its frames are judged by the same rules even if
  // uninstall runs during the loop.
  const auto logic = inAppLogic();
  std::vector<std::shared_ptr<RurereFrame>> converted;
  converted.reserve(frames.size());
  for (const auto* mxFrame : frames) {
    auto frame = std::make_shared<RurereFrame>();
    frame->package = mxFrame->binaryName;
    frame->inApp = logic ? logic->isInApp(mxFrame->binaryName) : false;
    frame->instructionAddress = format_hex_address(mxFrame->address);
    frame->imageAddress = format_hex_address(imageAddressOf(*mxFrame));
    converted.push_back(std::move(frame));
  }
  return std::make_shared<RurereStacktrace>(std::move(converted), platform::ValueDictionary());
}

// Lists each binary once, in the order the frames first mention it. Ids are put in upper case
// before the comparison, so "ab12" and "AB12" are the same image, and the first frame supplies its
// name and address.
std::vector<std::shared_ptr<RurereDebugMeta>>
RurereMetricKitIntegration::extractDebugMetaFromMXFrames(
    const std::vector<const RurereMXFrame*>& frames) {
  std::vector<std::shared_ptr<RurereDebugMeta>> images;
  std::unordered_set<std::string> seen;
  for (const auto* frame : frames) {
    auto debugID = upper(frame->binaryUUID);
    if (!seen.insert(debugID).second) continue;
    auto image = std::make_shared<RurereDebugMeta>();
    image->type = "elf";
    image->debugID = std::move(debugID);
    image->codeFile = frame->binaryName;
    image->imageAddress = format_hex_address(imageAddressOf(*frame));
    images.push_back(std::move(image));
  }
  return images;
}

// Merges the images of several call stacks without repeating an id. A later stack replaces an
// image but keeps its place: X, Y followed by a newer Y and Z gives X, the newer Y, Z.
std::vector<std::shared_ptr<RurereDebugMeta>>
RurereMetricKitIntegration::extractDebugMetaFromMXCallStacks(
    const std::vector<RurereMXCallStack>& callStacks) {
  std::vector<std::shared_ptr<RurereDebugMeta>> images;
  std::unordered_map<std::string, std::size_t> indexByID;
  for (const auto& callStack : callStacks) {
    for (auto& image : extractDebugMetaFromMXFrames(callStack.flattenedRootFrames())) {
      // The current size is the index a new image is about to get. For a known id emplace changes
      // nothing and returns the existing entry, whose index tells which image to replace.
      const auto [it, inserted] = indexByID.emplace(*image->debugID, images.size());
      if (inserted) {
        images.push_back(std::move(image));
      } else {
        images[it->second] = std::move(image);
      }
    }
  }
  return images;
}

}  // namespace rurere
