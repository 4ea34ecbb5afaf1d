#include <gtest/gtest.h>

#include "pexamo/deployment.h"

namespace {

// The defaults must never point at a real host: a build without deployment
// data can not talk to production by accident.
TEST(Deployment, DefaultHostsAreUnroutable) {
  for (std::string_view host : {pexamo::deployment::kProductionDesktopSignInHost,
                                pexamo::deployment::kProductionCustomerApiHost,
                                pexamo::deployment::kProductionMobileLinkHost,
                                pexamo::deployment::kProductionAccountApiHost,
                                pexamo::deployment::kProductionRedirectHost}) {
    EXPECT_TRUE(host.ends_with(".invalid")) << host;
  }
  EXPECT_NE(pexamo::deployment::kReportingDsn.find(".invalid/"), std::string_view::npos);
}

}  // namespace
