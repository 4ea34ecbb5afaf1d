// The app's reporting set-up in a process of its own: it starts the SDK as
// the app does, against the endpoint whose DSN is its first argument, sends
// one message and closes.
#include <cstdio>

#include "app/pexamo_app_entry.h"
#include "telemetry/rurere/sdk/sdk.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  pexamo::startReportingSDK(argv[1]);
  rurere::RurereSDK::captureMessage("reporting release probe");
  rurere::RurereSDK::flush(20);
  rurere::RurereSDK::close();
  std::puts("sent");
  return 0;
}
