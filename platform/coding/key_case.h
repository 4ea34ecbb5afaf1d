// Key conversions shared by the coders: snake case, kebab case and back.
//
// Letter classes are ASCII: other bytes are neither upper nor lower case and
// pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace platform::coding {

// Splits at each capital (a run of capitals followed by a lower-case letter
// keeps its last capital for the next word) and joins the lower-cased words
// with `separator`: "myURLProperty" gives "my_url_property", "userID" "user_id".
std::string convertToSnakeCase(std::string_view key, char separator = '_');

// "user_id" gives "userId": words after the first are capitalised and the
// underscores between them removed; leading and trailing underscores stay, and
// a key without inner underscores is left as it is.
std::string convertFromSnakeCase(std::string_view key);

std::string asciiLowercased(std::string_view text);
std::string asciiUppercased(std::string_view text);

}  // namespace platform::coding
