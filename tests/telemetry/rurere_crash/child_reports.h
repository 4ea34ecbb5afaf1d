// Reading what a crashed child program left: its reports, the thread that
// crashed, and that thread's frames in the program as its debug information
// names them.
#pragma once

#include <link.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/telemetry/rurere_crash/run_program.h"

// Where the loader mapped the image that holds the address: [start, end).
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

inline Mapping mappingOf(const void* inside) {
  dl_find_object object{};
  if (::_dl_find_object(const_cast<void*>(inside), &object) != 0) return {};
  return {reinterpret_cast<std::uintptr_t>(object.dlfo_map_start),
          reinterpret_cast<std::uintptr_t>(object.dlfo_map_end)};
}

// The build id of a file as the report's uuid carries it: its first 16
// bytes in lower-case hex; empty when the file has none.
inline std::string uuidOfFile(const std::string& path) {
  const std::string notes = runProgram({"readelf", "-n", path});
  std::smatch match;
  static const std::regex pattern("Build ID: ([0-9a-f]+)");
  if (!std::regex_search(notes, match, pattern)) return "";
  return match[1].str().substr(0, 32);
}

// A uuid as written (8-4-4-4-12, any case) in the form above; empty for none.
inline std::string plainUuid(const std::string& uuid) {
  std::string text;
  for (const unsigned char c : uuid) {
    if (c != '-') text += static_cast<char>(std::tolower(c));
  }
  return text;
}

// A listed image's uuid in that form; empty when it has none.
inline std::string uuidOf(const nlohmann::json& image) {
  const auto uuid = image.find("uuid");
  return uuid != image.end() && uuid->is_string() ? plainUuid(uuid->get<std::string>()) : "";
}

inline std::vector<std::filesystem::path> reportFiles(const std::string& directory) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::exists(directory + "/Reports")) return files;
  for (const auto& entry : std::filesystem::directory_iterator(directory + "/Reports")) {
    files.push_back(entry.path());
  }
  return files;
}

inline nlohmann::json readJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

// The one report a child left under directory, parsed; not an object when
// it left none, several, or one that does not parse.
inline nlohmann::json onlyReport(const std::string& directory) {
  const auto files = reportFiles(directory);
  if (files.size() != 1) return {};
  return readJson(files.front());
}

// The one thread marked crashed; null when none or several are.
inline const nlohmann::json* crashedThread(const nlohmann::json& report) {
  const nlohmann::json* found = nullptr;
  for (const auto& thread : report["crash"]["threads"]) {
    if (thread.value("crashed", false)) {
      if (found != nullptr) return nullptr;
      found = &thread;
    }
  }
  return found;
}

// The functions of a thread's frames that lie in the program, as addr2line
// names them from its debug information, innermost first. Every frame but
// the first holds a return address, which is looked up one byte back,
// inside its call.
inline std::vector<std::string> functionsOnThread(const nlohmann::json& report,
                                                  const nlohmann::json& thread,
                                                  const std::string& program) {
  nlohmann::json executable;
  for (const auto& image : report.value("binary_images", nlohmann::json::array())) {
    if (image.value("name", "") == program) executable = image;
  }
  if (executable.is_null() || !thread.contains("backtrace")) return {};
  const std::uint64_t begin = executable["image_addr"];
  const std::uint64_t end = begin + executable["image_size"].get<std::uint64_t>();
  const std::uint64_t slide = begin - executable["image_vmaddr"].get<std::uint64_t>();
  std::vector<std::string> command = {"addr2line", "-f", "-e", program};
  bool first = true;
  for (const auto& frame : thread["backtrace"].value("contents", nlohmann::json::array())) {
    std::uint64_t address = frame.value("instruction_addr", std::uint64_t{0});
    if (!first) address -= 1;
    first = false;
    if (address < begin || address >= end) continue;
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address - slide));
    command.push_back(text);
  }
  const pexamo::test::CommandResult named = pexamo::test::runCommand(command);
  std::vector<std::string> functions;
  std::istringstream lines(named.stdoutText);
  // Two lines per address: the function, then file and line.
  for (std::string function, place; std::getline(lines, function) && std::getline(lines, place);) {
    functions.push_back(function);
  }
  return functions;
}
