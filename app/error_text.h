// The platform's generic text for an error that has no message of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pexamo {

// "The operation couldn’t be completed. (<typeName> error <code>.)", with the
// typographic apostrophe, as the platform shows such errors.
std::string genericErrorDescription(std::string_view typeName, std::int64_t code);

}  // namespace pexamo
