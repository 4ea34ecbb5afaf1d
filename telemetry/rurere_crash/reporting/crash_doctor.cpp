/*
 * Turns a decoded crash report into a one-sentence diagnosis by trying a fixed sequence of rules
 * and stopping at the first match. The helpers walk the nested report by key and pass null along,
 * so a missing section makes a rule fail to match instead of breaking the walk. Some rules start
 * from the crashed thread, others from the error section under "crash". To spot a call on a freed
 * object, the innermost symbol and the argument registers are gathered into a call record, which
 * then renders itself as text. Pointers handed out refer into the report, so it must outlive them.
 */
#include "telemetry/rurere_crash/reporting/crash_doctor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>

namespace rurere {
namespace {

using platform::Value;

// Passing null through lets lookups nest: at(at(thread, "stack"), "overflow") gives null when the
// thread or its "stack" is missing, with no check between the steps.
const Value* at(const Value* container, std::string_view key) {
  return container == nullptr ? nullptr : container->find(key);
}

std::optional<std::string> text(const Value* value) {
  if (value == nullptr || !value->isString()) return std::nullopt;
  return *value->string();
}

// A missing or non-text value equals no expected text, not even an empty one.
bool textIs(const Value* value, std::string_view expected) {
  const auto t = text(value);
  return t && *t == expected;
}

// Missing and non-numeric values read as 0, so callers cannot tell them from a real 0. Negative
// integers keep their 64-bit pattern: -1 becomes 18446744073709551615.
std::uint64_t unsignedOf(const Value* value) {
  if (value == nullptr) return 0;
  if (const auto u = value->uintValue()) return *u;
  if (const auto i = value->intValue()) return static_cast<std::uint64_t>(*i);
  // A real reads as its whole part, as an integer of its sign would; one
  // beyond the 64-bit range is no number here.
  if (const auto d = value->doubleValue();
      d && std::isfinite(*d) && *d > -9223372036854775808.0 && *d < 18446744073709551616.0) {
    // Converting a negative real straight to an unsigned type is undefined, so it goes through the
    // signed type first: -1.5 becomes -1, then 18446744073709551615. The bounds above keep both
    // casts in range.
    return *d >= 0 ? static_cast<std::uint64_t>(*d)
                   : static_cast<std::uint64_t>(static_cast<std::int64_t>(*d));
  }
  return 0;
}

// The C library's "%p" decides the spelling, so prefix and padding depend on the platform.
std::string pointerText(std::uint64_t address) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%p",
                reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)));
  return buffer;
}

// Null means that there is no frame list; an empty list comes back as non-null, so a caller that
// takes the first frame must check for that too.
const Value::Array* backtrace(const Value* thread) {
  const Value* contents = at(at(thread, "backtrace"), "contents");
  return contents == nullptr ? nullptr : contents->arrayValue();
}

const Value* errorReport(const Value& report) {
  return at(report.find("crash"), "error");
}

}  // namespace

// The number selects the register table in registerNameForFamily. With 0 no register has a name,
// and lastFunctionCall then yields no parameters.
int RurereCrashDoctor::cpuFamily(const Value& report) {
  const auto arch = text(at(report.find("system"), "cpu_arch"));
  if (!arch) return 0;
  if (arch->rfind("arm", 0) == 0) return 1;
  // Matches "i386" to "i686": an "i", one further character, then "86" at index 2.
  if (!arch->empty() && (*arch)[0] == 'i' && arch->find("86") == 2) return 2;
  std::string lower = *arch;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A search rather than a comparison, on a lower-cased copy, so variants such as "x86_64h" match
  // as well.
  if (lower.find("x86_64") != std::string::npos) return 3;
  return 0;
}

// Names the register read as argument paramIndex, counted from 0. The nullopt after index 3, or
// for an unknown family, is also what ends the loop in lastFunctionCall.
std::optional<std::string> RurereCrashDoctor::registerNameForFamily(int family, int paramIndex) {
  if (paramIndex < 0 || paramIndex > 3) return std::nullopt;
  static const char* const kArm[] = {"r0", "r1", "r2", "r3"};
  static const char* const kX86[] = {"edi", "esi", "edx", "ecx"};
  static const char* const kX8664[] = {"rdi", "rsi", "rdx", "rcx"};
  switch (family) {
    case 1:
      return kArm[paramIndex];
    case 2:
      return kX86[paramIndex];
    case 3:
      return kX8664[paramIndex];
    default:
      return std::nullopt;
  }
}

// Prefers a separate "crashed_thread" entry and otherwise scans "threads" for the first one
// flagged "crashed". Null when neither exists; callers hand that on to at() or backtrace(), which
// accept it.
const Value* RurereCrashDoctor::crashedThreadReport(const Value& report) const {
  const Value* crash = report.find("crash");
  if (const Value* crashed = at(crash, "crashed_thread")) return crashed;
  const Value* threads = at(crash, "threads");
  if (threads == nullptr || !threads->isArray()) return nullptr;
  for (const Value& thread : *threads->arrayValue()) {
    const Value* flag = thread.find("crashed");
    if (flag != nullptr && flag->boolValue().value_or(false)) return &thread;
  }
  return nullptr;
}

// Frames are stored innermost first, so the front one is where the thread stopped.
const Value* RurereCrashDoctor::lastStackEntry(const Value& report) const {
  const auto* frames = backtrace(crashedThreadReport(report));
  return frames == nullptr || frames->empty() ? nullptr : &frames->front();
}

// Walks outwards from the innermost frame and returns the first whose image name equals the
// process name, which is the app's own code closest to the crash. Frames in other images are
// skipped, the app's own libraries included.
const Value* RurereCrashDoctor::lastInAppStackEntry(const Value& report) const {
  const auto executable = text(at(report.find("report"), "process_name"));
  const auto* frames = backtrace(crashedThreadReport(report));
  if (!executable || frames == nullptr) return nullptr;
  for (const Value& frame : *frames) {
    if (textIs(frame.find("object_name"), *executable)) return &frame;
  }
  return nullptr;
}

bool RurereCrashDoctor::isStackOverflow(const Value& report) const {
  const Value* overflow = at(at(crashedThreadReport(report), "stack"), "overflow");
  return overflow != nullptr && overflow->boolValue().value_or(false);
}

// Looks for two kinds of trace: texts near the crash that the runtime or allocator writes on
// finding damage, and stack frames of functions tied to such damage. One hit is enough.
bool RurereCrashDoctor::isMemoryCorruption(const Value& report) const {
  const Value* thread = crashedThreadReport(report);
  if (const Value* notable = at(thread, "notable_addresses");
      notable != nullptr && notable->isDictionary()) {
    for (const auto& [name, entry] : *notable->dictionaryValue()) {
      if (!textIs(entry.find("type"), "string")) continue;
      const auto value = text(entry.find("value"));
      if (!value) continue;
      // Both fragments must occur in the same text, since the pool page wording alone does not
      // speak of damage.
      if (value->find("autorelease pool page") != std::string::npos &&
          value->find("corrupted") != std::string::npos) {
        return true;
      }
      if (value->find("incorrect checksum for freed object") != std::string::npos) return true;
    }
  }
  if (const auto* frames = backtrace(thread)) {
    for (const Value& frame : *frames) {
      const auto symbol = text(frame.find("symbol_name"));
      if (!symbol) continue;
      if (*symbol == "objc_autoreleasePoolPush" || *symbol == "free_list_checksum_botch" ||
          *symbol == "szone_malloc_should_clear") {
        return true;
      }
      // This symbol name could occur in other images, so it counts only inside the Objective-C
      // runtime library.
      if (*symbol == "lookUpMethod" && textIs(frame.find("object_name"), "libobjc.A.dylib")) {
        return true;
      }
    }
  }
  return false;
}

// A "mach" entry decides alone: when it is present with another exception name, the signal is not
// consulted. The signal serves reports without Mach data. isInvalidAddress follows the same
// scheme.
bool RurereCrashDoctor::isMathError(const Value& error) const {
  if (const Value* mach = error.find("mach"))
    return textIs(mach->find("exception_name"), "EXC_ARITHMETIC");
  return textIs(at(error.find("signal"), "name"), "SIGFPE");
}

bool RurereCrashDoctor::isInvalidAddress(const Value& error) const {
  if (const Value* mach = error.find("mach"))
    return textIs(mach->find("exception_name"), "EXC_BAD_ACCESS");
  return textIs(at(error.find("signal"), "name"), "SIGSEGV");
}

// 15 is SIGTERM. A missing signal reads as 0 and so does not match.
bool RurereCrashDoctor::wasProgramTerminationRequested(const Value& error) const {
  return unsignedOf(at(error.find("signal"), "signal")) == 15;
}

// Rebuilds the call from the innermost symbol and the register values in the report. Those are the
// values at the crash, so they match the arguments only as far as the function had not yet reused
// the registers.
RurereCrashDoctorFunctionCall RurereCrashDoctor::lastFunctionCall(const Value& report) const {
  RurereCrashDoctorFunctionCall call;
  call.name = text(at(lastStackEntry(report), "symbol_name"));
  const Value* thread = crashedThreadReport(report);
  const Value* registers = at(at(thread, "registers"), "basic");
  const Value* notable = at(thread, "notable_addresses");
  const int family = cpuFamily(report);
  // Ends at the first index without a register name: four parameters for a known family, none for
  // family 0.
  for (int i = 0;; ++i) {
    const auto name = registerNameForFamily(family, i);
    if (!name) break;
    RurereCrashDoctorParam param;
    param.address = unsignedOf(at(registers, *name));
    // A notable address entry tells what the register pointed to. Only a "string" entry fills
    // value here; objects fill className instead, and the freed class is taken whatever the type.
    if (const Value* contents = at(notable, *name)) {
      param.type = text(contents->find("type"));
      if (param.type == "string") {
        param.value = text(contents->find("value"));
      } else if (param.type == "objc_object" || param.type == "objc_class") {
        param.className = text(contents->find("class"));
        param.isInstance = param.type == "objc_object";
      }
      param.previousClassName = text(contents->find("last_deallocated_obj"));
    } else {
      // With nothing known about the target, the bare address stands in as the value.
      param.value = pointerText(param.address);
    }
    call.params.push_back(std::move(param));
  }
  return call;
}

// Needs evidence that the first argument, the receiver or the retained object, points to a freed
// object. Without it, a crash in either function is left to the later rules.
std::optional<std::string> RurereCrashDoctor::zombieCall(
    const RurereCrashDoctorFunctionCall& call) const {
  const bool firstWasFreed = !call.params.empty() && call.params[0].previousClassName.has_value();
  // Four parameters cover receiver, selector and two arguments; objc_retain takes only the object.
  if (call.name == "objc_msgSend" && firstWasFreed) return call.descriptionWithParamCount(4);
  if (call.name == "objc_retain" && firstWasFreed) return call.descriptionWithParamCount(1);
  return std::nullopt;
}

// Params 0 and 1 of objc_msgSend are the receiver and the selector. If the selector's text is not
// known, nullopt makes descriptionWithParamCount use its plain form.
std::optional<std::string> RurereCrashDoctorFunctionCall::descriptionForObjCCall() const {
  if (name != "objc_msgSend" || params.size() < 2 || params[1].type != "string")
    return std::nullopt;
  const auto& receiver = params[0];
  // The freed class comes first, because memory that has been reused may now show another class;
  // "id" stands for an unknown one.
  const std::string receiverClass =
      receiver.previousClassName.value_or(receiver.className.value_or("id"));
  std::vector<std::string> pieces;
  const std::string selector = params[1].value.value_or("");
  std::size_t start = 0;
  // Splitting gives one piece more than there are colons: "count" gives one piece, "objectForKey:"
  // gives "objectForKey" and an empty one.
  for (;;) {
    const std::size_t colon = selector.find(':', start);
    pieces.push_back(
        selector.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  std::string out = "-[" + receiverClass + " " + pieces[0];
  const std::size_t n = pieces.size();
  // Runs once per colon. The n >= 2 test comes first because n is unsigned and n - 2 would wrap
  // for a selector without arguments. With "objectForKey:" and a text argument abc on NSCache, the
  // result is -[NSCache objectForKey:"abc"].
  for (std::size_t i = 0; n >= 2 && i <= n - 2; ++i) {
    out += ":";
    // Arguments start at parameter 2, after receiver and selector. As four registers are read,
    // only the first two arguments can be shown; later ones become "?".
    if (i <= 1) {
      const std::size_t index = i + 2;
      if (index < params.size()) {
        const auto& arg = params[index];
        if (arg.value) {
          out += arg.type == "string" ? "\"" + *arg.value + "\"" : *arg.value;
        } else if (arg.previousClassName) {
          out += *arg.previousClassName;
        } else if (arg.className) {
          out += *arg.className + " (" + (arg.isInstance ? "instance" : "class") + ")";
        } else {
          out += "?";
        }
      } else {
        out += "?";
      }
    } else {
      out += "?";
    }
    if (i < n - 2) out += " ";
  }
  out += "]";
  return out;
}

// The message-send form wins when it is available, and count then has no effect. Otherwise up to
// count parameters are listed, one per line and numbered from 1, for example "Param 1:  (was Foo)"
// for a freed object with no other details.
std::string RurereCrashDoctorFunctionCall::descriptionWithParamCount(std::size_t count) const {
  if (auto objc = descriptionForObjCCall()) return *objc;
  std::string out = "Function: " + name.value_or("(null)") + "\n";
  const std::size_t shown = std::min(count, params.size());
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& param = params[i];
    out += "Param " + std::to_string(i + 1) + ":  ";
    if (param.className) {
      out += *param.className + " (" + (param.isInstance ? "instance" : "class") + ") ";
    }
    if (param.value) out += *param.value + " ";
    if (param.previousClassName) out += "(was " + *param.previousClassName + ")";
    if (i + 1 < shown) out += "\n";
  }
  return out;
}

// The order of the rules matters, as several can fit one crash and the first match is returned.
// The specific causes come before the general bad-address rule.
std::optional<std::string> RurereCrashDoctor::diagnoseCrash(const Value& report) const {
  try {
    const Value* error = errorReport(report);
    // Lets the error rules take a reference even when the report has no error section; they then
    // find nothing and do not match.
    static const Value kEmpty = Value(Value::Dictionary{});
    const Value& errorOrEmpty = error != nullptr ? *error : kEmpty;
    if (isStackOverflow(report)) {
      const auto symbol = text(at(lastInAppStackEntry(report), "symbol_name"));
      return "Stack overflow in " + symbol.value_or("(null)");
    }
    if (textIs(errorOrEmpty.find("type"), "nsexception")) {
      const Value* exception = errorOrEmpty.find("nsexception");
      auto reason = text(at(exception, "reason"));
      // The reason inside the exception entry is preferred; the one on the error itself is the
      // fallback.
      if (!reason) reason = text(errorOrEmpty.find("reason"));
      return "Application threw exception " + text(at(exception, "name")).value_or("(null)") +
             ": " + reason.value_or("(null)");
    }
    if (isMemoryCorruption(report)) return std::string("Rogue memory write has corrupted memory.");
    if (isMathError(errorOrEmpty))
      return std::string("Math error (usually caused from division by 0).");
    // Must stay ahead of the address rule: messaging a freed object often ends in a bad access,
    // which would otherwise be reported as a mere garbage pointer.
    if (const auto zombie = zombieCall(lastFunctionCall(report))) {
      return "Possible zombie in call: " + *zombie;
    }
    if (isInvalidAddress(errorOrEmpty)) {
      const std::uint64_t address = unsignedOf(errorOrEmpty.find("address"));
      if (address == 0) return std::string("Attempted to dereference null pointer.");
      // With a Mach code name the text reads like "KERN_INVALID_ADDRESS at" and the address;
      // reports without one get the general wording.
      if (const auto codeName = text(at(errorOrEmpty.find("mach"), "code_name"))) {
        return *codeName + " at " + pointerText(address) + ".";
      }
      return "Attempted to dereference garbage pointer at " + pointerText(address) + ".";
    }
    if (wasProgramTerminationRequested(errorOrEmpty)) {
      return std::string("Graceful OS termination requested.");
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    // A failure while diagnosing becomes the diagnosis text, so a standard exception does not
    // reach the caller.
    return std::string("No diagnosis due to exception ") + e.what() +
           "\nPlease file a bug report to the RurereCrash project.";
  }
}

}  // namespace rurere
