// Small helpers that several files of this library share. Internal to rurere:
// nothing outside telemetry/rurere includes this header.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/current_date_provider.h"

namespace rurere::detail {

// The pieces between separators, empty ones included: "a,,b" gives three.
// The pieces view `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

// The parts with the separator between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The text stored at the key, without a copy; nullptr when absent or not text.
const std::string* stringAt(const platform::ValueDictionary& dict, std::string_view key);

// The text stored at the key, copied; none when absent or not text.
std::optional<std::string> copyStringAt(const platform::ValueDictionary& dict,
                                        std::string_view key);

// The file's whole content; none when it cannot be opened.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// The date of the dependency container's date provider.
RurereDate now();

}  // namespace rurere::detail
