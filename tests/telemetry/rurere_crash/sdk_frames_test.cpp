// The SDK's own frames on top of a stack trace it takes are dropped, also
// where the compiler put the SDK's code outside .text: a function of the SDK
// in .text.unlikely (as cold code and the cold parts of optimised functions
// are) builds a stack trace, whose top frame must be its caller's. readelf
// shows that the function really was compiled into .text.unlikely and that
// the link put it inside the SDK's code section.
#include <gtest/gtest.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "telemetry/rurere/threads/cold_path_stacktrace.h"
#include "telemetry/rurere/threads/sdk_code.h"
#include "telemetry/rurere/threads/stacktrace_builder.h"
#include "tests/support/built_file.h"
#include "tests/telemetry/rurere_crash/run_program.h"

namespace rurere_sdk_frames_test {

std::shared_ptr<rurere::RurereStacktrace> stackFromTheColdPath();

__attribute__((noinline)) std::shared_ptr<rurere::RurereStacktrace> stackFromTheColdPath() {
  using namespace rurere;
  RurereStacktraceBuilder builder(
      std::make_shared<const RurereCrashStackEntryMapper>(std::make_shared<const RurereInAppLogic>(
          std::vector<std::string>{}, std::vector<std::string>{})));
  auto stack = stacktrace_from_cold_path(builder);
  asm volatile("" ::: "memory");
  return stack;
}

}  // namespace rurere_sdk_frames_test

namespace {

constexpr const char* kColdFunction = "buildOnColdPath";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> result;
  std::istringstream in(line);
  for (std::string field; in >> field;) result.push_back(field);
  return result;
}

struct Section {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

// "readelf -SW": the sections by index and by name.
void readSections(const std::string& file, std::map<std::string, std::string>* namesByIndex,
                  std::map<std::string, Section>* sectionsByName) {
  for (const std::string& line : lines(runProgram({"readelf", "-S", "-W", file}))) {
    const auto open = line.find('[');
    const auto close = line.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const auto number = fields(line.substr(open + 1, close - open - 1));
    const auto rest = fields(line.substr(close + 1));
    // name type address offset size ...
    if (number.size() != 1 || rest.size() < 5) continue;
    if (namesByIndex != nullptr) (*namesByIndex)[number[0]] = rest[0];
    if (sectionsByName != nullptr && rest[1] == "PROGBITS") {
      (*sectionsByName)[rest[0]] = {std::stoull(rest[2], nullptr, 16),
                                    std::stoull(rest[4], nullptr, 16)};
    }
  }
}

struct Symbol {
  std::uint64_t value = 0;
  std::string sectionIndex;
};

// "readelf -sW": the function symbol whose name holds `part`.
std::optional<Symbol> findFunction(const std::string& file, const std::string& part) {
  for (const std::string& line : lines(runProgram({"readelf", "-s", "-W", file}))) {
    // Num: Value Size Type Bind Vis Ndx Name
    const auto columns = fields(line);
    if (columns.size() < 8 || columns[3] != "FUNC") continue;
    if (columns[7].find(part) == std::string::npos) continue;
    return Symbol{std::stoull(columns[1], nullptr, 16), columns[6]};
  }
  return std::nullopt;
}

struct SdkImage {
  std::string path;
  std::uintptr_t loadBias = 0;
};

// The loaded image whose segments hold the address, and how far the loader
// moved it from its link-time addresses.
std::optional<SdkImage> imageContaining(std::uintptr_t address) {
  struct Search {
    std::uintptr_t address;
    std::optional<SdkImage> found;
  } search{address, std::nullopt};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* search = static_cast<Search*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
          if (search->address < begin || search->address >= begin + segment.p_memsz) continue;
          const bool isExecutable = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
          search->found =
              SdkImage{isExecutable ? std::filesystem::read_symlink("/proc/self/exe").string()
                                    : std::string(info->dlpi_name),
                       info->dlpi_addr};
          return 1;
        }
        return 0;
      },
      &search);
  return search.found;
}

TEST(SdkFramesTest, TheColdFunctionIsCompiledIntoTextUnlikely) {
  std::map<std::string, std::string> sections;
  readSections(RURERE_COLD_PATH_OBJECT, &sections, nullptr);
  const auto function = findFunction(RURERE_COLD_PATH_OBJECT, kColdFunction);
  ASSERT_TRUE(function.has_value()) << RURERE_COLD_PATH_OBJECT;
  EXPECT_EQ(sections[function->sectionIndex], ".text.unlikely");
}

// The linker gathered the SDK's .text.unlikely with the rest of its code:
// the function lies inside the SDK's section of this executable.
TEST(SdkFramesTest, TheLinkPutsTheColdFunctionIntoTheSdkSection) {
  const std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
  std::map<std::string, Section> sections;
  readSections(executable, nullptr, &sections);
  ASSERT_EQ(sections.count("rurere_text"), 1u) << "no SDK code section in " << executable;
  const Section sdk = sections["rurere_text"];
  const auto function = findFunction(executable, kColdFunction);
  ASSERT_TRUE(function.has_value());
  EXPECT_GE(function->value, sdk.address);
  EXPECT_LT(function->value, sdk.address + sdk.size);
}

TEST(SdkFramesTest, AStackTakenOnAColdPathStartsInItsCaller) {
  const auto stack = rurere_sdk_frames_test::stackFromTheColdPath();
  ASSERT_TRUE(stack);
  ASSERT_FALSE(stack->frames.empty());
  const auto& top = stack->frames.back();
  ASSERT_TRUE(top->instructionAddress);
  const auto address = std::stoull(top->instructionAddress->substr(2), nullptr, 16);
  EXPECT_FALSE(rurere::is_sdk_code_address(address));
  // addr2line names the function of the return address, from the
  // executable's debug information (the cold function has no dynamic
  // symbol, so the loader could not name it).
  const std::optional<SdkImage> image = imageContaining(address - 1);
  ASSERT_TRUE(image.has_value());
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(address - 1 - image->loadBias));
  const std::string named = runProgram({"addr2line", "-f", "-C", "-e", image->path, text});
  EXPECT_NE(named.substr(0, named.find('\n')).find("stackFromTheColdPath"), std::string::npos)
      << named;
}

}  // namespace
