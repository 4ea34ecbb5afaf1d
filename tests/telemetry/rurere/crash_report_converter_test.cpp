// Report-to-event conversion over small hand-written reports: each case
// holds just the report parts that one rule reads.
#include "telemetry/rurere/crash/crash_report_converter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "telemetry/rurere/core/shared_date_provider.h"
#include "telemetry/rurere/crash/crash_wrapper.h"

namespace {

using platform::Value;
using rurere::RurereCrashReportConverter;

// Text that is not valid JSON makes nlohmann's parse throw, so a typo in a report ends the test
// with an exception and cannot pass for a conversion that returned null.
Value parse(const std::string& json) {
  return Value::fromJSON(nlohmann::json::parse(json));
}

// Each call builds a fresh converter, so no state passes between cases. The in-app list holds only
// "app", and with it a frame whose image is /opt/app comes out as in-app.
RurereCrashReportConverter converterFor(const std::string& json) {
  return RurereCrashReportConverter(parse(json), rurere::RurereInAppLogic({"app"}, {}));
}

// Two images; the thread's frames point into the second only. Frame 2 is
// the stack-start marker.
const char* kThreadsReport = R"({
  "report": {"timestamp": 1700000000},
  "binary_images": [
    {"image_addr": 4096, "image_size": 4096, "name": "/lib/libother.so", "uuid": "AA"},
    {"image_addr": 65536, "image_size": 4096, "image_vmaddr": 0, "name": "/opt/app", "uuid": "BB"}],
  "crash": {
    "error": {"type": "signal", "address": 16,
              "signal": {"signal": 11, "code": 0, "name": "SIGSEGV"}},
    "threads": [
      {"index": 0, "backtrace": {"contents": []}},
      {"index": 3, "crashed": true, "name": "worker",
       "registers": {"basic": {"rip": 65600}},
       "backtrace": {"contents": [
         {"instruction_addr": 65600, "symbol_addr": 65590, "symbol_name": "inner"},
         {"instruction_addr": 65700, "symbol_addr": 65690, "symbol_name": "outer"},
         {"instruction_addr": 18446744073709550381},
         {"instruction_addr": 65800}]}},
      "not a thread"]}})";

// One report drives several rules at once: which threads are kept, how frames are ordered and
// marked, and which images are listed. The string "not a thread" in the thread list is skipped
// without failing the conversion.
TEST(CrashReportConverterTest, ThreadsFramesAndDebugImages) {
  const auto event = converterFor(kThreadsReport).convertReportToEvent();
  ASSERT_NE(event, nullptr);
  // The report's timestamp is read as whole seconds since the Unix epoch.
  EXPECT_EQ(event->timestamp, rurere::RurereDate(std::chrono::seconds(1700000000)));
  // The thread with an empty backtrace is left out.
  ASSERT_EQ(event->threads->size(), 1u);
  const auto& thread = *event->threads->front();
  // The id comes from the thread's "index" and not from its place in the list: this thread stands
  // second but has id 3.
  EXPECT_EQ(thread.threadId, 3);
  EXPECT_EQ(thread.name, "worker");
  // Index 3 is not the main thread; the recrash test below shows index 0 giving true.
  EXPECT_EQ(thread.isMain, false);
  // Registers and addresses are written as 0x and sixteen hex digits, padded with zeros: 65600 is
  // 0x10040.
  EXPECT_EQ(thread.stacktrace->registers->find("rip")->stringOr(""), "0x0000000000010040");
  // The report lists the innermost frame first and the event lists it last. The contents 65600,
  // 65700, marker, 65800 therefore become 65800, 65700, 65600.
  const auto& frames = thread.stacktrace->frames;
  ASSERT_EQ(frames.size(), 3u);  // the marker is no frame; outermost first
  EXPECT_EQ(frames[0]->instructionAddress, "0x0000000000010108");
  EXPECT_EQ(frames[1]->function, "outer");
  // The marker flags the frame listed just before it in the report, here "outer" at 65700, and is
  // then dropped. The frame listed after it, 65800, has no flag at all, which is why the last
  // frame check looks for an absent value and not for false.
  EXPECT_EQ(frames[1]->stackStart, true);
  EXPECT_EQ(frames[2]->function, "inner");
  EXPECT_EQ(frames[2]->symbolAddress, "0x0000000000010036");
  // The image is found by range: 65600 lies between 65536 and 65536 + 4096 = 69632, so the frame
  // takes that image's start address and name.
  EXPECT_EQ(frames[2]->imageAddress, "0x0000000000010000");
  EXPECT_EQ(frames[2]->package, "/opt/app");
  EXPECT_EQ(frames[2]->inApp, true);
  EXPECT_FALSE(frames[0]->stackStart.has_value());

  // Only images that a frame points into are listed. No frame falls in 4096 to 8191, so
  // libother.so is left out.
  ASSERT_EQ(event->debugMeta->size(), 1u);
  const auto& image = *event->debugMeta->front();
  EXPECT_EQ(image.debugID, "BB");
  EXPECT_EQ(image.type, "elf") << "the images are ELF, as every image the SDK sends";
  EXPECT_EQ(image.imageAddress, "0x0000000000010000");
  // An image_vmaddr of 0 counts as absent, so no address is set, not even a zero one.
  EXPECT_FALSE(image.imageVmAddress.has_value());
  EXPECT_EQ(image.imageSize, 4096u);
  EXPECT_EQ(image.codeFile, "/opt/app");

  const auto& exception = *event->exceptions->front();
  EXPECT_EQ(exception.value, "Signal 11, Code 0");
  EXPECT_EQ(exception.type, "SIGSEGV");
  // The exception carries the id of the crashed thread, which links it to that thread's stack.
  EXPECT_EQ(exception.threadId, 3);
  EXPECT_EQ(exception.mechanism->type, "signal");
  EXPECT_FALSE(exception.mechanism->meta);  // no Mach section: the type only
}

// The fields are plain pointers, which is enough because the table fills them with string literals
// that live as long as the program.
struct ExceptionCase {
  const char* name;
  const char* crash;  // JSON of the "crash" object
  const char* value;
  const char* type;
};

// The fixture holds nothing; it exists so that each row of the table runs as a test of its own.
class ConvertedExceptionTest : public testing::TestWithParam<ExceptionCase> {};

// The row's JSON is wrapped as the "crash" object of a report with no other section, so the result
// can depend on that object alone.
TEST_P(ConvertedExceptionTest, ValueAndType) {
  const auto event =
      converterFor(std::string(R"({"crash":)") + GetParam().crash + "}").convertReportToEvent();
  ASSERT_NE(event, nullptr);
  const auto& exception = *event->exceptions->front();
  EXPECT_EQ(exception.value, GetParam().value);
  EXPECT_EQ(exception.type, GetParam().type);
}

// For a user error the reason splits at the colon: "Oops:  it broke " gives type "Oops" and the
// trimmed value "it broke"; without a colon the type is the reported name. A diagnosis is appended
// after " >" and a line break, unless it already contains the value. Notable texts of the crashed
// thread replace the value: the repeated "beta" is kept once, the path is dropped, and the rest is
// sorted and joined as "Alpha > beta". Row names become test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Types, ConvertedExceptionTest,
    testing::Values(
        ExceptionCase{"User", R"({"error":{"type":"user","reason":"Oops:  it broke "}})",
                      "it broke", "Oops"},
        ExceptionCase{"UserWithoutColon",
                      R"({"error":{"type":"user","reason":"plain","user_reported":{"name":"N"}}})",
                      "plain", "N"},
        ExceptionCase{
            "Cpp",
            R"({"error":{"type":"cpp_exception","cpp_exception":{"name":"std::bad_alloc"}}})",
            "std::bad_alloc", "C++ Exception"},
        ExceptionCase{
            "Mach",
            R"({"error":{"type":"mach","mach":{"exception":1,"code":2,"subcode":3,"exception_name":"EXC_BAD_ACCESS"}}})",
            "Exception 1, Code 2, Subcode 3", "EXC_BAD_ACCESS"},
        ExceptionCase{"NSExceptionFallsBackToTheErrorsReason",
                      R"({"error":{"type":"nsexception","reason":"r","nsexception":{"name":"X"}}})",
                      "r", "X"},
        ExceptionCase{"Unknown", R"({"error":{"type":"odd"}})", "Unknown Exception", "odd"},
        ExceptionCase{
            "DiagnosisAppended",
            R"({"diagnosis":"Math error.","error":{"type":"signal","signal":{"signal":8,"code":1,"name":"SIGFPE"}}})",
            "Signal 8, Code 1 >\nMath error.", "SIGFPE"},
        ExceptionCase{
            "DiagnosisAlreadyContained",
            R"({"diagnosis":"about Signal 8, Code 1 here","error":{"type":"signal","signal":{"signal":8,"code":1,"name":"SIGFPE"}}})",
            "Signal 8, Code 1", "SIGFPE"},
        ExceptionCase{"NotableTextsReplaceTheValue",
                      R"({"error":{"type":"signal","signal":{"signal":6,"code":0,"name":"SIGABRT"}},
                          "threads":[{"crashed":true,"notable_addresses":{
                            "r1":{"type":"string","value":"beta"},
                            "r2":{"type":"string","value":"Alpha"},
                            "r3":{"type":"string","value":"/a/path/file"},
                            "r4":{"type":"string","value":"beta"}}}]})",
                      "Alpha > beta", "SIGABRT"}),
    [](const testing::TestParamInfo<ExceptionCase>& info) { return std::string(info.param.name); });

// The error holds both a mach and a signal section. The type "mach" picks the mechanism, yet both
// sections are carried in its meta.
TEST(CrashReportConverterTest, MachMechanismCarriesMetaAndTheFaultAddress) {
  const auto event = converterFor(R"({"crash":{"error":{"type":"mach","address":4096,
      "mach":{"exception":1,"code":2,"subcode":0,"exception_name":"EXC_BAD_ACCESS"},
      "signal":{"signal":11,"code":0,"code_name":"SEGV_MAPERR","name":"SIGSEGV"}}}})")
                         .convertReportToEvent();
  const auto& mechanism = *event->exceptions->front()->mechanism;
  EXPECT_EQ(mechanism.type, "mach");
  EXPECT_EQ(mechanism.handled, false);
  // Keys are renamed on the way: "exception_name" becomes "name" here, and the signal's "signal"
  // becomes "number" below.
  EXPECT_EQ(Value(*mechanism.meta->machException),
            parse(R"({"name":"EXC_BAD_ACCESS","exception":1,"subcode":0,"code":2})"));
  EXPECT_EQ(Value(*mechanism.meta->signal),
            parse(R"({"number":11,"code":0,"code_name":"SEGV_MAPERR","name":"SIGSEGV"})"));
  // The fault address comes from the error's own "address", 4096, which is 0x1000.
  EXPECT_EQ(mechanism.data->find("relevant_address")->stringOr(""), "0x0000000000001000");
}

// The outer report differs from the embedded one in every part checked: it has SIGABRT, no threads
// and an empty image list. A converter that read any of these from the outside would fail here.
TEST(CrashReportConverterTest, RecrashReportsConvertTheEmbeddedFirstReport) {
  const auto event = converterFor(R"({
      "crash":{"error":{"type":"signal","signal":{"signal":6,"code":0,"name":"SIGABRT"}}},
      "binary_images":[],
      "recrash_report":{
        "binary_images":[{"image_addr":4096,"image_size":4096,"name":"/opt/app","uuid":"CC"}],
        "crash":{"error":{"type":"signal","signal":{"signal":11,"code":1,"name":"SIGSEGV"}},
                 "threads":[{"index":0,"crashed":true,
                             "backtrace":{"contents":[{"instruction_addr":4100,"symbol_name":"first"}]}}]}}})")
                         .convertReportToEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->exceptions->front()->type, "SIGSEGV");
  EXPECT_EQ(event->threads->front()->stacktrace->frames.front()->function, "first");
  EXPECT_EQ(event->threads->front()->isMain, true);
  // The embedded frame at 4100 lies in the embedded image that starts at 4096, so that image is
  // kept.
  ASSERT_EQ(event->debugMeta->size(), 1u);
  EXPECT_EQ(event->debugMeta->front()->debugID, "CC");
}

// Scope values sit both directly under "user" and in its nested "rurere_sdk_scope", and the event
// draws on both: release, dist and tags from the outer level, environment, extra, user and
// breadcrumbs from the nested one.
TEST(CrashReportConverterTest, ScopeOfTheCrash) {
  const auto event = converterFor(R"({
      "user":{"release":"from-user-info","dist":"d1","tags":{"t":"1"},
        "rurere_sdk_scope":{"environment":"prod","extra":{"e":2},
          "context":{"app":{"app_identifier":"com.x","app_version":"1.2","app_build":"42"}},
          "user":{"id":"u1","email":"a@example.com","username":"ann","data":{"k":"v"}},
          "breadcrumbs":[
            {"level":"warning","category":"nav","message":"m","type":"default","timestamp":"2024-05-06T07:08:09.123Z","data":{"x":1}},
            {"level":"log"},{"level":"nonsense"},{}]}},
      "crash":{}})")
                         .convertReportToEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->environment, "prod");
  EXPECT_EQ(event->dist, "d1");
  EXPECT_EQ(event->releaseName, "from-user-info");
  EXPECT_EQ(event->tags->at("t"), "1");
  EXPECT_EQ(event->extra->find("e")->intValue(), 2);
  // An empty "crash" object still converts; the event just has no exceptions.
  EXPECT_FALSE(event->exceptions.has_value());
  ASSERT_NE(event->user, nullptr);
  EXPECT_EQ(event->user->userId(), "u1");
  EXPECT_EQ(event->user->email(), "a@example.com");
  EXPECT_EQ(event->user->username(), "ann");
  ASSERT_EQ(event->breadcrumbs->size(), 4u);
  const auto& first = *event->breadcrumbs->at(0);
  EXPECT_EQ(first.level, rurere::RurereEventLevel::warning);
  EXPECT_EQ(first.category, "nav");
  EXPECT_EQ(first.message, "m");
  EXPECT_EQ(first.timestamp, platform::parseISO8601("2024-05-06T07:08:09.123Z"));
  // "log" maps to info, while an unknown level and a missing one both become error. Even the empty
  // breadcrumb is kept, hence four in all.
  EXPECT_EQ(event->breadcrumbs->at(1)->level, rurere::RurereEventLevel::info);
  EXPECT_EQ(event->breadcrumbs->at(2)->level, rurere::RurereEventLevel::error);
  EXPECT_EQ(event->breadcrumbs->at(3)->level, rurere::RurereEventLevel::error);
}

// Here the context sits directly under "user". The release is built as identifier@version+build,
// and the build alone serves as the dist.
TEST(CrashReportConverterTest, ReleaseAndDistFromTheAppContextWhenTheScopeHasNone) {
  const auto event = converterFor(R"({"user":{"context":{
      "app":{"app_identifier":"com.x","app_version":"1.2","app_build":"42"}}},"crash":{}})")
                         .convertReportToEvent();
  EXPECT_EQ(event->releaseName, "com.x@1.2+42");
  EXPECT_EQ(event->dist, "42");
}

// One badly typed value discards the whole event: neither the number given as environment nor the
// text given as address is skipped or converted.
TEST(CrashReportConverterTest, AValueOfTheWrongKindFailsTheConversion) {
  EXPECT_EQ(converterFor(R"({"user":{"environment":5},"crash":{}})").convertReportToEvent(),
            nullptr);
  EXPECT_EQ(converterFor(R"({"crash":{"threads":[{"crashed":true,"backtrace":{"contents":[
      {"instruction_addr":"not a number"}]}}]}})")
                .convertReportToEvent(),
            nullptr);
}

// Numbers in a report written by another process may be reals of any size:
// an address reads as the whole part of a real, as an integer of its sign
// would, and one beyond 64 bits fails the conversion; a timestamp beyond
// what a date holds is no timestamp.
TEST(CrashReportConverterTest, RealNumbersReadOnlyWithinTheirRange) {
  // The address is pasted in as raw JSON text so that its number form reaches the parser
  // unchanged. An empty result means that the conversion returned null.
  const auto frameAddress = [](const std::string& address) -> std::optional<std::string> {
    const auto event =
        converterFor(R"({"crash":{"threads":[{"crashed":true,"backtrace":{"contents":[
        {"instruction_addr":)" +
                     address + "}]}}]}}")
            .convertReportToEvent();
    if (event == nullptr) return std::nullopt;
    return event->threads->front()->stacktrace->frames.front()->instructionAddress;
  };
  EXPECT_EQ(frameAddress("4100.75"), "0x0000000000001004");
  // The fraction is cut toward zero, giving -1, whose 64-bit two's complement form is all ones.
  EXPECT_EQ(frameAddress("-1.5"), "0xffffffffffffffff");
  // 1.8e19 is above the signed 64-bit limit of about 9.22e18 but below the unsigned one of about
  // 1.84e19, so it must be read as unsigned.
  EXPECT_EQ(frameAddress("1.8e19"), "0xf9ccd8a1c5080000");
  EXPECT_EQ(frameAddress("1e300"), std::nullopt);
  EXPECT_EQ(frameAddress("-1e300"), std::nullopt);

  const auto timestamp = [](const std::string& seconds) {
    const auto event = converterFor(R"({"report":{"timestamp":)" + seconds + R"(},"crash":{}})")
                           .convertReportToEvent();
    // ASSERT macros cannot be used in a function that returns a value, so a null event is recorded
    // as a failure and a default date is returned in place of reading through the null pointer.
    EXPECT_NE(event, nullptr);
    return event == nullptr ? rurere::RurereDate() : event->timestamp;
  };
  EXPECT_EQ(timestamp("1700000000.5"), rurere::RurereDate(std::chrono::seconds(1700000000)));
  // Such an event keeps the time it was made at.
  for (const char* beyond : {"1e12", "-1e12", "1e300"}) {
    // The exact time of conversion is unknown, so clock readings before and after must enclose it.
    const auto before = rurere::shared_date_provider()->date();
    const auto converted = timestamp(beyond);
    EXPECT_LE(before, converted) << beyond;
    EXPECT_LE(converted, rurere::shared_date_provider()->date()) << beyond;
  }
}

// A wrapper whose recorder knows no system facts.
class NoFactsWrapper final : public rurere::RurereCrashWrapper {
 public:
  platform::ValueDictionary systemInfo() const override { return {}; }
};

// The first half gives the wrapper no facts, so only an "os" context with a name and a version may
// be set; empty "device" or "app" contexts would raise the count. The second half reads the shared
// wrapper of the running process.
TEST(CrashWrapperTest, ScopeContexts) {
  const NoFactsWrapper bare;
  platform::ValueDictionary set;
  bare.enrichScope(
      [&](const std::string& key, platform::ValueDictionary value) { set[key] = Value(value); });
  ASSERT_EQ(set.size(), 1u);
  const Value* os = set.find("os");
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->size(), 2u);
  EXPECT_TRUE(os->find("name")->isString());
  EXPECT_TRUE(os->find("version")->isString());

  const auto wrapper = rurere::RurereCrashWrapper::sharedInstance();
  EXPECT_FALSE(wrapper->isSimulatorBuild());
  const auto contexts = wrapper->scopeContexts();
  const Value* device = contexts.find("device");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->find("simulator")->boolValue(), false);
  // The expected size is read from the same wrapper, as it differs from machine to machine.
  EXPECT_EQ(device->find("memory_size")->uintValue(),
            wrapper->systemInfo().find("memorySize")->uintValue());
  EXPECT_TRUE(device->find("locale")->isString());
  EXPECT_TRUE(contexts.find("os")->find("kernel_version")->isString());
  EXPECT_NE(contexts.find("app"), nullptr);
}

}  // namespace
