#include "pexamo/deployment.h"

namespace pexamo::test {

// Keeps the support library non-empty until its fixtures land.
std::string_view buildVersion() { return deployment::kVersion; }

}  // namespace pexamo::test
