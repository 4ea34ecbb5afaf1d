# Deployment data: hosts, client identifiers, the reporting DSN and the update feed.
# These are cache variables compiled into one generated header. The defaults are
# deliberately fake (under .invalid); a release build sets real values with -D.
# Nothing in the tests depends on them: every component takes its endpoints by injection.

set(PEXAMO_PRODUCTION_DESKTOP_SIGNIN_HOST "signin.pexamo.invalid" CACHE STRING "Desktop sign-in host (production)")
set(PEXAMO_PRODUCTION_CUSTOMER_API_HOST "api.pexamo.invalid" CACHE STRING "Customer API host (production)")
set(PEXAMO_PRODUCTION_MOBILE_LINK_HOST "link.pexamo.invalid" CACHE STRING "Mobile deep-link host (production)")
set(PEXAMO_PRODUCTION_ACCOUNT_API_HOST "account.pexamo.invalid" CACHE STRING "Account API host (production)")
set(PEXAMO_PRODUCTION_REDIRECT_HOST "redirect.pexamo.invalid" CACHE STRING "OAuth redirect host (production)")
set(PEXAMO_OAUTH_CLIENT_ID "pexamo-desktop-client.invalid" CACHE STRING "OAuth client identifier")
set(PEXAMO_REPORTING_DSN "https://00000000000000000000000000000000@reports.pexamo.invalid/0" CACHE STRING "Crash-reporting DSN")
set(PEXAMO_UPDATE_FEED_URL "https://updates.pexamo.invalid/appcast.json" CACHE STRING "Update feed URL")
set(PEXAMO_DEVELOPER_ACCOUNT_APPLICATIONS_URL "https://developer.varnel.invalid/applications" CACHE STRING "Applications page of the developer account")
set(PEXAMO_MOBILE_DISTRIBUTION_HELP_URL "https://community.varnel.invalid/t/varnel-mobile-distribution" CACHE STRING "Help page on distributing the Varnel Mobile app")
set(PEXAMO_HARDWARE_UUID_KEY "pexamo-platform-uuid-v1" CACHE STRING "Key that the platform UUID is hashed with")

set(PEXAMO_GENERATED_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/deployment.h.in"
               "${PEXAMO_GENERATED_INCLUDE_DIR}/pexamo/deployment.h" @ONLY)

add_library(pexamo_deployment INTERFACE)
target_include_directories(pexamo_deployment INTERFACE "${PEXAMO_GENERATED_INCLUDE_DIR}")
