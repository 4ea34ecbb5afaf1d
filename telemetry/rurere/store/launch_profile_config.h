// The launch-profiling configuration: one property-list dictionary (XML
// form) at <application support>/do.vododi/profileLaunch, where application
// support is the user's data directory ($XDG_DATA_HOME or ~/.local/share).
// The launch profiler decides its keys; these functions only read, write and
// remove the file. Any thread; none throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/foundation/value.h"

namespace rurere {

// Computed once per process; none when the platform names no such folder.
const std::optional<std::filesystem::path>& rurere_application_support_path();
// <application support>/do.vododi/profileLaunch, computed once per process.
const std::optional<std::filesystem::path>& launch_profile_config_url();

bool launch_profile_config_exists();
// None when the file is missing or is not a property-list dictionary.
std::optional<platform::ValueDictionary> launch_profile_config_read();
// Writes atomically (0600, folder made as needed); failure is logged.
void launch_profile_config_write(const platform::ValueDictionary& config);
void launch_profile_config_remove();

// The XML property-list codec behind the file. Booleans, integers, reals,
// texts, arrays and dictionaries with text keys; other values are left out.
std::string property_list_xml(const platform::ValueDictionary& dictionary);
// None for text that is not a property list whose top level is a dictionary
// (nesting deeper than 64 levels counts as malformed).
std::optional<platform::ValueDictionary> dictionary_from_property_list_xml(std::string_view xml);

}  // namespace rurere
