#include "net/features/server_trust_manager.h"

#include <gtest/gtest.h>

#include "net/core/pn_error.h"
#include "net/features/server_trust_evaluators.h"

namespace pneumatic {
namespace {

TEST(ServerTrustManagerTest, HostLookupIgnoresCaseAndOneTrailingDotButNotSubdomains) {
  const auto evaluator = std::make_shared<DisabledTrustEvaluator>();
  const ServerTrustManager manager(false, {{"Api.Example.com.", evaluator}});

  struct Case {
    const char* host;
    bool found;
  };
  for (const Case c : {Case{"api.example.com", true}, Case{"API.EXAMPLE.COM.", true},
                       Case{"api.example.com..", false}, Case{"sub.api.example.com", false},
                       Case{"example.com", false}}) {
    EXPECT_EQ(manager.serverTrustEvaluator(c.host) != nullptr, c.found) << c.host;
  }
}

TEST(ServerTrustManagerTest, UnknownHostFailsWhenEveryHostMustBeEvaluated) {
  const ServerTrustManager manager(true,
                                   {{"example.com", std::make_shared<DisabledTrustEvaluator>()}});
  EXPECT_NE(manager.serverTrustEvaluator("EXAMPLE.com"), nullptr);
  EXPECT_THROW(manager.serverTrustEvaluator("other.example"), PNError);
}

}  // namespace
}  // namespace pneumatic
