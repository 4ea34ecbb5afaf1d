/*
 * Turns one stored crash report into a fatal event. The constructor gathers what the later steps
 * share: the merged user context, the binary images, the error section, the diagnosis and the list
 * of threads with the crashed one's index. convertReportToEvent then builds the event from those
 * members, threads first, because the debug images are chosen by the addresses in their frames.
 * Optional parts that are missing are mostly left out, but a value of the wrong kind in a text or
 * number field throws and ends the conversion with a null event.
 */
#include "telemetry/rurere/crash/crash_report_converter.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <set>

#include "telemetry/rurere/core/date_util.h"
#include "telemetry/rurere/core/log.h"

namespace rurere {
namespace {

using platform::Value;

// Where a report holds a value of an unexpected kind the conversion stops,
// as a malformed report must not turn into a half-true event.
struct MalformedReport : std::exception {
  explicit MalformedReport(std::string what) : text(std::move(what)) {}
  const char* what() const noexcept override { return text.c_str(); }
  std::string text;
};

// Passes a null container on as null, so lookups can be nested without checking each level:
// at(at(recrash, "crash"), "error") is null when either level is missing.
const Value* at(const Value* container, std::string_view key) {
  return container == nullptr ? nullptr : container->find(key);
}

// Absent and null both mean "no text"; any other kind throws, which convertReportToEvent catches
// and turns into a null event.
std::optional<std::string> text(const Value* value) {
  if (value == nullptr || value->isNull()) return std::nullopt;
  if (const std::string* s = value->string()) return *s;
  throw MalformedReport("expected a text, found " + value->description());
}

// A missing number reads as 0, and callers that need to tell treat 0 as absent. Negative integers
// keep their 64-bit pattern: -1 becomes 0xffffffffffffffff.
std::uint64_t unsignedOf(const Value* value) {
  if (value == nullptr || value->isNull()) return 0;
  if (const auto u = value->uintValue()) return *u;
  if (const auto i = value->intValue()) return static_cast<std::uint64_t>(*i);
  // A real reads as its whole part, as an integer of its sign would.
  if (const auto d = value->doubleValue();
      d && std::isfinite(*d) && *d > -9223372036854775808.0 && *d < 18446744073709551616.0) {
    // The range test above keeps both casts defined. A negative real goes through the signed type
    // first, since converting it straight to unsigned is undefined: -2.5 becomes -2, then
    // 0xfffffffffffffffe.
    return *d >= 0 ? static_cast<std::uint64_t>(*d)
                   : static_cast<std::uint64_t>(static_cast<std::int64_t>(*d));
  }
  throw MalformedReport("expected a 64-bit number, found " + value->description());
}

// Lenient, unlike text() and unsignedOf(): a value without a boolean reading counts as false
// instead of stopping the conversion.
bool flag(const Value* value) {
  return value != nullptr && value->boolValue().value_or(false);
}

// Pads to 16 digits, so 4096 gives "0x0000000000001000". The fixed form matters because
// debugMetaForThreads matches images to frames by comparing these texts. Prefix, digits and
// terminator take 19 of the 24 bytes.
std::string hexAddress(std::uint64_t address) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%016llx", static_cast<unsigned long long>(address));
  return buffer;
}

// A number's or text's description for value texts ("Signal 11, Code 0").
std::string describe(const Value* value) {
  if (value == nullptr || value->isNull()) return "(null)";
  if (const std::string* s = value->string()) return *s;
  return value->description();
}

std::string trimmedAsciiSpace(std::string_view s) {
  // The casts to unsigned char in the loops below are needed because std::isspace is undefined for
  // negative char values, which bytes above 127 can be.
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::optional<RurereDate> dateOf(const Value* value) {
  if (value == nullptr || value->isNull()) return std::nullopt;
  if (value->isNumber()) {
    // The date's clock counts nanoseconds in 64 bits, about 292 years either
    // side of 1970; a timestamp beyond that is no date.
    const double seconds = value->doubleValue().value_or(0);
    // 9.0e9 seconds is about 285 years, just under the clock's limit of roughly 9.22e9, so the
    // conversion to nanoseconds cannot overflow.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9) return std::nullopt;
    // The fraction is dropped: 1700000000.75 becomes 1700000000.
    return RurereDate(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
  }
  if (const std::string* s = value->string()) return date_from_iso8601_string(*s);
  return std::nullopt;
}

// Null both for a missing key and for a value that is not an array, so callers treat a malformed
// list as no list.
const Value::Array* arrayAt(const Value* container, std::string_view key) {
  const Value* found = at(container, key);
  return found == nullptr ? nullptr : found->arrayValue();
}

}  // namespace

RurereCrashReportConverter::RurereCrashReportConverter(Value report, RurereInAppLogic inAppLogic)
    : report_(std::move(report)), inAppLogic_(std::move(inAppLogic)) {
  if (const Value* user = report_.find("user"); user != nullptr && user->isDictionary()) {
    userContext_ = *user->dictionaryValue();
  }
  // The writer puts the scope beside the user information; user
  // information that carries one of its own is read the same way.
  std::vector<Value::Dictionary> scopes;
  for (const Value* scope :
       {report_.find("rurere_sdk_scope"), userContext_.find("rurere_sdk_scope")}) {
    // Copied rather than pointed to, because the merge below writes into userContext_, which holds
    // one of the two scopes.
    if (scope != nullptr && scope->isDictionary()) scopes.push_back(*scope->dictionaryValue());
  }
  for (const auto& members : scopes) {
    // Later writes win: for the same key, a scope nested in the user information beats the
    // report's own scope, and either beats the plain user information.
    for (const auto& [key, value] : members) userContext_[key] = value;
  }
  userContext_.erase("rurere_sdk_scope");

  const Value* recrash = report_.find("recrash_report");
  const Value* crash = at(recrash, "crash");
  // Crash section and image list fall back to the outer report independently, so a recrash report
  // that has a crash but no images uses the outer images. User context and timestamp come from the
  // outer report in either case.
  if (crash == nullptr) crash = report_.find("crash");
  const Value::Array* images = arrayAt(recrash, "binary_images");
  if (images == nullptr) images = arrayAt(&report_, "binary_images");
  if (images != nullptr) binaryImages_ = *images;

  if (const Value* diagnosis = at(crash, "diagnosis");
      diagnosis != nullptr && diagnosis->isString()) {
    diagnosis_ = *diagnosis->string();
  }
  if (const Value* error = at(crash, "error")) exceptionContext_ = *error;
  bool crashedFound = false;
  if (const Value::Array* threads = arrayAt(crash, "threads")) {
    for (const Value& thread : *threads) {
      if (!thread.isDictionary()) continue;
      if (!crashedFound && flag(thread.find("crashed"))) {
        // Counts positions in threads_, not in the report, since entries that are not dictionaries
        // are skipped: with [null, A, B] and B crashed the index is 1. If several threads are
        // flagged, the first one counts.
        crashedThreadIndex_ = threads_.size();
        crashedFound = true;
      }
      threads_.push_back(thread);
    }
  }
}

std::shared_ptr<RurereEvent> RurereCrashReportConverter::convertReportToEvent() const {
  try {
    auto event = std::make_shared<RurereEvent>(RurereEventLevel::fatal);
    event->isCrashEvent = true;
    // Without a usable date the event keeps the timestamp it was created with.
    if (auto timestamp = dateOf(at(report_.find("report"), "timestamp")))
      event->timestamp = *timestamp;
    event->threads = convertThreads();
    // Needs event->threads to be filled, as only images that a frame points into are listed.
    event->debugMeta = debugMetaForThreads(*event->threads);
    event->exceptions = convertExceptions();
    event->dist = text(userContext_.find("dist"));
    event->environment = text(userContext_.find("environment"));
    if (const Value* context = userContext_.find("context");
        context != nullptr && context->isDictionary()) {
      event->context = *context->dictionaryValue();
    }
    if (const Value* extra = userContext_.find("extra");
        extra != nullptr && extra->isDictionary()) {
      event->extra = *extra->dictionaryValue();
    }
    if (const Value* tags = userContext_.find("tags"); tags != nullptr && tags->isDictionary()) {
      std::map<std::string, std::string> converted;
      for (const auto& [key, value] : *tags->dictionaryValue()) {
        // Event tags hold only texts, so other kinds are replaced by their description here
        // instead of throwing as text() would.
        converted[key.stringOr(key.description())] = value.stringOr(value.description());
      }
      event->tags = std::move(converted);
    }
    event->user = convertUser();
    event->breadcrumbs = convertBreadcrumbs();
    event->releaseName = text(userContext_.find("release"));

    // Looks for the app's details in the context just stored on the event, so this has to follow
    // the context step above.
    const Value* app = nullptr;
    if (event->context) {
      if (const Value* found = event->context->find("app");
          found != nullptr && found->isDictionary())
        app = found;
    }
    if (!event->releaseName && app != nullptr) {
      const auto identifier = text(app->find("app_identifier"));
      const auto version = text(app->find("app_version"));
      const auto build = text(app->find("app_build"));
      if (identifier && version && build)
        event->releaseName = *identifier + "@" + *version + "+" + *build;
    }
    // Independent of the release fallback: the build number alone is enough, even when the release
    // came from the report.
    if (!event->dist && app != nullptr) event->dist = text(app->find("app_build"));
    return event;
  } catch (const std::exception& e) {
    RURERE_LOG_ERROR(std::string("Could not convert report:") + e.what());
    return nullptr;
  }
}

std::vector<std::shared_ptr<RurereThread>> RurereCrashReportConverter::convertThreads() const {
  std::vector<std::shared_ptr<RurereThread>> threads;
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    auto thread = threadAtIndex(i);
    // Threads without frames are left out of the event. convertExceptions is not affected, as it
    // builds the crashed thread afresh and can still take its id.
    if (thread && thread->stacktrace) threads.push_back(std::move(thread));
  }
  return threads;
}

std::shared_ptr<RurereThread> RurereCrashReportConverter::threadAtIndex(std::size_t index) const {
  if (index >= threads_.size()) return nullptr;
  const Value& report = threads_[index];
  std::optional<std::int64_t> id;
  if (const Value* number = report.find("index"); number != nullptr && !number->isNull()) {
    id = static_cast<std::int64_t>(unsignedOf(number));
  }
  auto thread = std::make_shared<RurereThread>(id);
  auto stacktrace = stackTraceForThreadIndex(index);
  // An empty trace stays unset, which is what convertThreads tests for.
  if (!stacktrace->frames.empty()) thread->stacktrace = std::move(stacktrace);
  thread->crashed = flag(report.find("crashed"));
  thread->current = flag(report.find("current_thread"));
  thread->name = text(report.find("name"));
  // The thread with index 0 is taken as the main one; a thread without an index is not main.
  thread->isMain = id.has_value() && *id == 0;
  if (!thread->name) thread->name = "dispatch_queue";
  return thread;
}

std::shared_ptr<RurereThread> RurereCrashReportConverter::crashedThread() const {
  return threadAtIndex(crashedThreadIndex_);
}

std::shared_ptr<RurereStacktrace> RurereCrashReportConverter::stackTraceForThreadIndex(
    std::size_t index) const {
  auto stacktrace = std::make_shared<RurereStacktrace>(stackFramesForThreadIndex(index),
                                                       registersForThreadIndex(index));
  stacktrace->fixDuplicateFrames();
  return stacktrace;
}

platform::ValueDictionary RurereCrashReportConverter::registersForThreadIndex(
    std::size_t index) const {
  platform::ValueDictionary registers;
  if (index >= threads_.size()) return registers;
  const Value* basic = at(threads_[index].find("registers"), "basic");
  if (basic == nullptr || !basic->isDictionary()) return registers;
  for (const auto& [name, value] : *basic->dictionaryValue()) {
    // Registers become address texts like those in the frames. One that is not a number throws and
    // ends the conversion.
    registers[name] = Value(hexAddress(unsignedOf(&value)));
  }
  return registers;
}

std::vector<std::shared_ptr<RurereFrame>> RurereCrashReportConverter::stackFramesForThreadIndex(
    std::size_t index) const {
  std::vector<std::shared_ptr<RurereFrame>> frames;
  if (index >= threads_.size()) return frames;
  const Value::Array* raw = arrayAt(threads_[index].find("backtrace"), "contents");
  if (raw == nullptr) return frames;
  // The recorder writes this address where one stack ends and another (an
  // async caller's) begins.
  constexpr std::uint64_t kStackStartMarker = ~static_cast<std::uint64_t>(1234);
  for (const Value& entry : *raw) {
    // A marker is not a frame; it flags the entry read just before it. [A, B, marker, C] flags B
    // and yields three frames, and a marker with nothing before it is skipped.
    if (unsignedOf(entry.find("instruction_addr")) == kStackStartMarker) {
      if (!frames.empty()) frames.back()->stackStart = true;
      continue;
    }
    frames.push_back(stackFrame(entry));
  }
  // Reversed only after the markers are handled, because "the frame before the marker" is back()
  // only in the recorder's order. The example above comes out as C, B, A.
  std::reverse(frames.begin(), frames.end());
  return frames;
}

std::shared_ptr<RurereFrame> RurereCrashReportConverter::stackFrame(const Value& entry) const {
  auto frame = std::make_shared<RurereFrame>();
  const std::uint64_t instruction = unsignedOf(entry.find("instruction_addr"));
  const Value* image = binaryImageForAddress(instruction);
  frame->symbolAddress = hexAddress(unsignedOf(entry.find("symbol_addr")));
  frame->instructionAddress = hexAddress(instruction);
  // With no image around the instruction this becomes the all-zero address, and package stays
  // unset, so the in-app decision is made without a name.
  frame->imageAddress = hexAddress(unsignedOf(at(image, "image_addr")));
  frame->package = text(at(image, "name"));
  frame->inApp = inAppLogic_.isInApp(
      frame->package ? std::optional<std::string_view>(*frame->package) : std::nullopt);
  if (auto symbol = text(entry.find("symbol_name"))) frame->function = std::move(symbol);
  return frame;
}

const Value* RurereCrashReportConverter::binaryImageForAddress(std::uint64_t address) const {
  for (const Value& image : binaryImages_) {
    const std::uint64_t start = unsignedOf(image.find("image_addr"));
    const std::uint64_t size = unsignedOf(image.find("image_size"));
    // The end is exclusive: an image at 0x1000 of size 0x200 holds 0x11ff but not 0x1200. A
    // missing size reads as 0 and matches nothing. The first match wins, and the returned pointer
    // refers into binaryImages_.
    if (start <= address && address < start + size) return &image;
  }
  return nullptr;
}

std::vector<std::shared_ptr<RurereDebugMeta>> RurereCrashReportConverter::debugMetaForThreads(
    const std::vector<std::shared_ptr<RurereThread>>& threads) const {
  // A set, since many frames share an image; the loop below then lists images in the report's
  // order, not in frame order.
  std::set<std::string> imageAddresses;
  for (const auto& thread : threads) {
    if (!thread->stacktrace) continue;
    for (const auto& frame : thread->stacktrace->frames) {
      if (frame->imageAddress) imageAddresses.insert(*frame->imageAddress);
    }
  }
  std::vector<std::shared_ptr<RurereDebugMeta>> images;
  for (const Value& image : binaryImages_) {
    const std::string address = hexAddress(unsignedOf(image.find("image_addr")));
    if (imageAddresses.count(address) == 0) continue;
    auto meta = std::make_shared<RurereDebugMeta>();
    meta->debugID = text(image.find("uuid"));
    meta->type = "elf";
    // 0 stands for a missing value and leaves the field unset, rather than showing an all-zero
    // address.
    if (const std::uint64_t vmaddr = unsignedOf(image.find("image_vmaddr")); vmaddr >= 1) {
      meta->imageVmAddress = hexAddress(vmaddr);
    }
    meta->imageAddress = address;
    meta->imageSize = unsignedOf(image.find("image_size"));
    meta->codeFile = text(image.find("name"));
    images.push_back(std::move(meta));
  }
  return images;
}

// Builds at most one exception. The error type picks a first value and name; texts found near the
// crashed thread may then replace the value, a runtime message may replace that, and the diagnosis
// is added last. Without an error dictionary the result is unset.
std::optional<std::vector<std::shared_ptr<RurereException>>>
RurereCrashReportConverter::convertExceptions() const {
  if (!exceptionContext_.isDictionary()) return std::nullopt;
  const Value& error = exceptionContext_;
  const std::string type = text(error.find("type")).value_or("Unknown Exception");
  std::string value;
  std::optional<std::string> exceptionType;
  if (type == "nsexception") {
    const Value* exception = error.find("nsexception");
    auto reason = text(at(exception, "reason"));
    // The reason nested in the exception section is preferred, the one on the error itself comes
    // second, and with neither the value is empty.
    if (!reason) reason = text(error.find("reason"));
    value = reason.value_or("");
    exceptionType = text(at(exception, "name"));
  } else if (type == "cpp_exception") {
    value = text(at(error.find("cpp_exception"), "name")).value_or("(null)");
    exceptionType = "C++ Exception";
  } else if (type == "mach") {
    const Value* mach = error.find("mach");
    value = "Exception " + describe(at(mach, "exception")) + ", Code " +
            describe(at(mach, "code")) + ", Subcode " + describe(at(mach, "subcode"));
    exceptionType = text(at(mach, "exception_name"));
  } else if (type == "signal") {
    const Value* signal = error.find("signal");
    value = "Signal " + describe(at(signal, "signal")) + ", Code " + describe(at(signal, "code"));
    exceptionType = text(at(signal, "name"));
  } else if (type == "user") {
    const std::string reason = describe(error.find("reason"));
    // Splits at the first colon: "Range: index 5: too big" gives type "Range" and value "index 5:
    // too big". A missing reason is described as "(null)", which has no colon, so the name comes
    // from "user_reported".
    if (const std::size_t colon = reason.find(':'); colon != std::string::npos) {
      value = trimmedAsciiSpace(std::string_view(reason).substr(colon + 1));
      exceptionType = reason.substr(0, colon);
    } else {
      value = reason;
      exceptionType = text(at(error.find("user_reported"), "name"));
    }
  } else {
    value = "Unknown Exception";
    exceptionType = type;
  }
  // The order matters: each step replaces the value outright when it finds something, so the crash
  // info message outranks the notable addresses.
  value = enhanceValueFromNotableAddresses(std::move(value));
  value = enhanceValueFromCrashInfoMessage(std::move(value));

  auto exception = std::make_shared<RurereException>(value, exceptionType);
  exception->mechanism = extractMechanismOfType(type);
  if (auto thread = crashedThread()) {
    exception->threadId = thread->threadId;
    exception->stacktrace = thread->stacktrace;
  }
  // Adds the diagnosis only if it does not already contain the value. "Signal 11, Code 0" with the
  // diagnosis "Stack overflow" becomes "Signal 11, Code 0 >", a line break, then "Stack overflow".
  if (diagnosis_ && !diagnosis_->empty() && diagnosis_->find(value) == std::string::npos) {
    exception->value = value + " >\n" + *diagnosis_;
  }
  return std::vector<std::shared_ptr<RurereException>>{exception};
}

// Joins the texts recorded at the crashed thread's notable addresses and returns them in place of
// the value. The value comes back unchanged when there is no such thread or no usable text.
std::string RurereCrashReportConverter::enhanceValueFromNotableAddresses(std::string value) const {
  if (threads_.empty() || crashedThreadIndex_ >= threads_.size()) return value;
  const Value* notable = threads_[crashedThreadIndex_].find("notable_addresses");
  if (notable == nullptr || !notable->isDictionary()) return value;
  std::vector<std::string> texts;
  for (const auto& [name, entry] : *notable->dictionaryValue()) {
    const Value* type = entry.find("type");
    if (type == nullptr || type->stringOr("") != "string") continue;
    const Value* found = entry.find("value");
    if (found == nullptr || !found->isString()) continue;
    const std::string& candidate = *found->string();
    // Two or more slashes mark a text as a path and leave it out: "/usr/lib" is skipped,
    // "read/write" is kept.
    if (std::count(candidate.begin(), candidate.end(), '/') >= 2) continue;
    if (std::find(texts.begin(), texts.end(), candidate) == texts.end()) texts.push_back(candidate);
  }
  if (texts.empty()) return value;
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  // Sorting makes the message independent of which address held which text. Case is ignored, so
  // "beta" and "Alpha" give "Alpha > beta"; texts that differ only in case keep the order they
  // were found in.
  std::stable_sort(texts.begin(), texts.end(),
                   [&](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "" : " > ") + t;
  return joined;
}

std::string RurereCrashReportConverter::enhanceValueFromCrashInfoMessage(std::string value) const {
  std::vector<std::string> messages;
  for (const Value& image : binaryImages_) {
    const auto name = text(image.find("name"));
    if (!name || name->find("libswiftCore.dylib") == std::string::npos) continue;
    // Only the first message collected is used in the end, so for one image "crash_info_message"
    // goes before "crash_info_message2", and an earlier image before a later one.
    if (auto message = text(image.find("crash_info_message"))) messages.push_back(*message);
    if (auto message = text(image.find("crash_info_message2"))) messages.push_back(*message);
  }
  return messages.empty() ? value : messages.front();
}

std::shared_ptr<RurereMechanism> RurereCrashReportConverter::extractMechanismOfType(
    const std::string& type) const {
  auto mechanism = std::make_shared<RurereMechanism>(type);
  const Value* mach = exceptionContext_.find("mach");
  // Without a "mach" section the mechanism carries its type alone; the handled flag, signal
  // details and address below are filled only when there is one.
  if (mach == nullptr) return mechanism;
  mechanism->handled = false;
  auto meta = std::make_shared<RurereMechanismMeta>();
  platform::ValueDictionary machException;
  auto copy = [](platform::ValueDictionary& into, const char* key, const Value* from) {
    // Null and missing values leave no key behind, so a key in these dictionaries means that the
    // report had a value.
    if (from != nullptr && !from->isNull()) into[key] = *from;
  };
  copy(machException, "name", mach->find("exception_name"));
  copy(machException, "exception", mach->find("exception"));
  copy(machException, "subcode", mach->find("subcode"));
  copy(machException, "code", mach->find("code"));
  meta->machException = std::move(machException);
  if (const Value* signal = exceptionContext_.find("signal")) {
    platform::ValueDictionary signalMeta;
    // The report's "signal" entry is renamed to "number" here; the other keys keep their names.
    copy(signalMeta, "number", signal->find("signal"));
    copy(signalMeta, "code", signal->find("code"));
    copy(signalMeta, "code_name", signal->find("code_name"));
    copy(signalMeta, "name", signal->find("name"));
    meta->signal = std::move(signalMeta);
  }
  mechanism->meta = std::move(meta);
  // Address 0 cannot be told from a missing one, so neither produces a data entry.
  if (const std::uint64_t address = unsignedOf(exceptionContext_.find("address")); address >= 1) {
    mechanism->data = platform::ValueDictionary{};
    (*mechanism->data)["relevant_address"] = Value(hexAddress(address));
  }
  return mechanism;
}

// Takes id, email, username and data from the user entry. A wrong kind under one of the three
// texts throws, whereas RurereUser::initWithDictionary would move it to unknown; data that is not
// a dictionary is passed over.
std::shared_ptr<RurereUser> RurereCrashReportConverter::convertUser() const {
  const Value* user = userContext_.find("user");
  if (user == nullptr || !user->isDictionary()) return nullptr;
  auto converted = std::make_shared<RurereUser>(text(user->find("id")));
  converted->setEmail(text(user->find("email")));
  converted->setUsername(text(user->find("username")));
  if (const Value* data = user->find("data"); data != nullptr && data->isDictionary()) {
    converted->setData(*data->dictionaryValue());
  }
  return converted;
}

std::vector<std::shared_ptr<RurereBreadcrumb>> RurereCrashReportConverter::convertBreadcrumbs()
    const {
  std::vector<std::shared_ptr<RurereBreadcrumb>> breadcrumbs;
  const Value* list = userContext_.find("breadcrumbs");
  if (list == nullptr || !list->isArray()) return breadcrumbs;
  for (const Value& entry : *list->arrayValue()) {
    // Entries that are not dictionaries are skipped, but a wrong kind in a text field of a valid
    // entry still stops the whole conversion.
    if (!entry.isDictionary()) continue;
    auto crumb = std::make_shared<RurereBreadcrumb>(
        rurereLevelFromString(text(entry.find("level"))), text(entry.find("category")));
    crumb->message = text(entry.find("message"));
    crumb->type = text(entry.find("type"));
    // Only texts are parsed here, unlike the event's own timestamp, which may also be a number of
    // seconds.
    if (const Value* stamp = entry.find("timestamp"); stamp != nullptr && stamp->isString()) {
      crumb->timestamp = date_from_iso8601_string(*stamp->string());
    }
    if (const Value* data = entry.find("data"); data != nullptr && data->isDictionary()) {
      crumb->data = *data->dictionaryValue();
    }
    breadcrumbs.push_back(std::move(crumb));
  }
  return breadcrumbs;
}

// An empty optional equals none of the names, so an absent level ends at error together with
// "error" itself and unknown names. "log" is folded into info.
RurereEventLevel RurereCrashReportConverter::rurereLevelFromString(
    const std::optional<std::string>& level) {
  if (level == "fatal") return RurereEventLevel::fatal;
  if (level == "warning") return RurereEventLevel::warning;
  if (level == "info" || level == "log") return RurereEventLevel::info;
  if (level == "debug") return RurereEventLevel::debug;
  return RurereEventLevel::error;
}

}  // namespace rurere
