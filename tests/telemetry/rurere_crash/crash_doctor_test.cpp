// Diagnosis of decoded reports: each rule with the report parts that make it
// hold, and the order in which the rules win over one another.
#include "telemetry/rurere_crash/reporting/crash_doctor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace {

using platform::Value;
using rurere::RurereCrashDoctor;

// One-argument parse throws on malformed JSON, so a typo in a case's report fails that test
// instead of handing the doctor an empty value.
Value parseDiagnosis(const char* json) {
  return Value::fromJSON(nlohmann::json::parse(json));
}

// Holds plain pointers to string literals, which live as long as the program, so copies that gtest
// makes of a case stay valid. The name becomes part of the test's name: it must be unique in the
// table and made of letters, digits or underscores.
struct DiagnosisCase {
  const char* name;
  const char* report;
  // An empty optional means that the doctor must offer no diagnosis at all, which is different
  // from an empty text.
  std::optional<std::string> expected;
};

class DiagnosisTest : public testing::TestWithParam<DiagnosisCase> {};

TEST_P(DiagnosisTest, NamesTheCause) {
  EXPECT_EQ(RurereCrashDoctor().diagnoseCrash(parseDiagnosis(GetParam().report)),
            GetParam().expected);
}

// Several reports satisfy more than one rule or source, and the expected text shows which wins. In
// OverflowBeatsException the innermost frame belongs to libc.so.6, not to the process "app", so
// the name comes from the next frame, recurse. In ZombieMessage the receiver is named after the
// deallocated class Gone, not Live; the selector's two colons call for two arguments, rdx supplies
// "v", and the report lists no register for the second, hence (nil). NothingKnown has that case's
// signal without its thread, so the signal alone must yield nothing.
INSTANTIATE_TEST_SUITE_P(
    Rules, DiagnosisTest,
    testing::Values(
        DiagnosisCase{"OverflowBeatsException",
                      R"({"report":{"process_name":"app"},
                          "crash":{"error":{"type":"nsexception","nsexception":{"name":"N"}},
                                   "threads":[{"crashed":true,"stack":{"overflow":true},
                                     "backtrace":{"contents":[{"object_name":"libc.so.6","symbol_name":"memcpy"},
                                                              {"object_name":"app","symbol_name":"recurse"}]}}]}})",
                      "Stack overflow in recurse"},
        DiagnosisCase{"ExceptionWithReason",
                      R"({"crash":{"error":{"type":"nsexception","reason":"outer",
                                            "nsexception":{"name":"Bad","reason":"inner"}}}})",
                      "Application threw exception Bad: inner"},
        DiagnosisCase{"ExceptionWithoutItsOwnReason",
                      R"({"crash":{"error":{"type":"nsexception","reason":"outer",
                                            "nsexception":{"name":"Bad"}}}})",
                      "Application threw exception Bad: outer"},
        DiagnosisCase{"CorruptionFromNotableText",
                      R"({"crash":{"error":{"signal":{"name":"SIGSEGV"}},"threads":[{"crashed":true,
                          "notable_addresses":{"r1":{"type":"string",
                            "value":"malloc: incorrect checksum for freed object 0x1"}}}]}})",
                      "Rogue memory write has corrupted memory."},
        DiagnosisCase{"MathFromSignal",
                      R"({"crash":{"error":{"signal":{"name":"SIGFPE","signal":8}}}})",
                      "Math error (usually caused from division by 0)."},
        DiagnosisCase{
            "NullPointer",
            R"({"crash":{"error":{"address":0,"signal":{"name":"SIGSEGV","signal":11}}}})",
            "Attempted to dereference null pointer."},
        DiagnosisCase{"NamedBadAccess",
                      R"({"crash":{"error":{"address":16,"mach":{"exception_name":"EXC_BAD_ACCESS",
                                                               "code_name":"KERN_INVALID_ADDRESS"}}}})",
                      "KERN_INVALID_ADDRESS at 0x10."},
        DiagnosisCase{"GarbagePointer",
                      R"({"crash":{"error":{"address":4096,"signal":{"name":"SIGSEGV"}}}})",
                      "Attempted to dereference garbage pointer at 0x1000."},
        // A real address reads as its whole part; one no 64-bit address
        // can hold reads as no address.
        DiagnosisCase{"RealAddress",
                      R"({"crash":{"error":{"address":4096.5,"signal":{"name":"SIGSEGV"}}}})",
                      "Attempted to dereference garbage pointer at 0x1000."},
        DiagnosisCase{"AddressBeyondTheAddressRange",
                      R"({"crash":{"error":{"address":-1e300,"signal":{"name":"SIGSEGV"}}}})",
                      "Attempted to dereference null pointer."},
        DiagnosisCase{"Termination",
                      R"({"crash":{"error":{"signal":{"name":"SIGTERM","signal":15}}}})",
                      "Graceful OS termination requested."},
        DiagnosisCase{"ZombieMessage",
                      R"({"system":{"cpu_arch":"x86_64"},
                          "crash":{"error":{"signal":{"name":"SIGABRT","signal":6}},"threads":[{"crashed":true,
                            "backtrace":{"contents":[{"symbol_name":"objc_msgSend"}]},
                            "registers":{"basic":{"rdi":4096,"rsi":8192}},
                            "notable_addresses":{
                              "rdi":{"type":"objc_object","class":"Live","last_deallocated_obj":"Gone"},
                              "rsi":{"type":"string","value":"setValue:forKey:"},
                              "rdx":{"type":"string","value":"v"}}}]}})",
                      "Possible zombie in call: -[Gone setValue:\"v\" :(nil)]"},
        DiagnosisCase{"NothingKnown",
                      R"({"crash":{"error":{"signal":{"name":"SIGABRT","signal":6}}}})",
                      std::nullopt}),
    [](const testing::TestParamInfo<DiagnosisCase>& info) { return std::string(info.param.name); });

TEST(CrashDoctorTest, CpuFamiliesAndArgumentRegisters) {
  // The upper-case X86_64 checks that letter case doesn't matter; riscv64 stands for an unknown
  // architecture, which gives family 0 and no register name.
  struct {
    const char* arch;
    int family;
    const char* first;
  } cases[] = {
      {"armv7", 1, "r0"}, {"i386", 2, "edi"}, {"X86_64", 3, "rdi"}, {"riscv64", 0, nullptr}};
  for (const auto& c : cases) {
    // The empty system object has to be there, because the next line dereferences what find
    // returns before adding cpu_arch to it.
    Value report = parseDiagnosis(R"({"system":{}})");
    (*report.find("system"))["cpu_arch"] = Value(c.arch);
    EXPECT_EQ(RurereCrashDoctor::cpuFamily(report), c.family) << c.arch;
    // Takes the family from the table, not from the call above, so a wrong cpuFamily result
    // doesn't also fail this check.
    const auto name = RurereCrashDoctor::registerNameForFamily(c.family, 0);
    // The null test keeps a null pointer out of std::string's constructor, which must not receive
    // one.
    EXPECT_EQ(name, c.first ? std::optional<std::string>(c.first) : std::nullopt) << c.arch;
  }
  // Index 4 lies past the last argument register of this family; indexes count from 0.
  EXPECT_EQ(RurereCrashDoctor::registerNameForFamily(3, 4), std::nullopt);
}

TEST(CrashDoctorTest, RegistersMissingFromTheReportGiveNullParameters) {
  // The only register listed is x0, while armv7 arguments start at r0, so every lookup misses. Its
  // value 5 would show up below if a register were taken without matching its name.
  const Value report =
      parseDiagnosis(R"({"system":{"cpu_arch":"armv7"},"crash":{"threads":[{"crashed":true,
      "backtrace":{"contents":[{"symbol_name":"f"}]},"registers":{"basic":{"x0":5}}}]}})");
  const auto call = RurereCrashDoctor().lastFunctionCall(report);
  EXPECT_EQ(call.name, "f");
  // Stops the test on a wrong count; with an empty list the loop below would pass without checking
  // anything.
  ASSERT_EQ(call.params.size(), 4u);
  for (const auto& param : call.params) {
    // A missing register still yields a parameter, with address 0 and the text (nil), so the later
    // ones keep their positions.
    EXPECT_EQ(param.address, 0u);
    EXPECT_EQ(param.value, "(nil)");
  }
}

}  // namespace
