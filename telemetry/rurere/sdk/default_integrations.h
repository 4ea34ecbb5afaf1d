// The integrations this library ships, registered by class name so that the
// options' integration list finds them. Their events and breadcrumbs go to
// the current hub through the SDK entry.
#pragma once

namespace rurere {

// Registers each shipped integration unless a factory of that name is
// already registered (so an app or a test can put its own in place). Safe to
// call more than once and from any thread.
void register_default_integrations();

}  // namespace rurere
