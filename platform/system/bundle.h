// The application's bundle record: what the program calls itself and which
// version it is. The app sets it once at start (setMainBundle) before it
// starts the libraries; the libraries read it (mainBundle). Until it is set,
// defaults describe the running executable (/proc/self/exe) and the version of
// this build. Both functions are thread-safe; a reader gets a consistent copy.
#pragma once

#include <filesystem>
#include <string>

namespace platform::system {

struct BundleInfo {
  std::filesystem::path executablePath;  // absolute path of the executable
  std::string executableName;            // its file name
  std::string identifier;                // reverse-DNS identifier; empty when none
  std::string name;                      // short name, used in folder names
  std::string displayName;               // name shown to the user
  std::string shortVersion;              // marketing version: "1.4.2"
  std::string buildNumber;               // build version: "1.4.2" or "1042"
};

// The record the app set, or the defaults: executable path and name from
// /proc/self/exe, name and display name = the executable name, both versions =
// the version of this build, no identifier.
BundleInfo mainBundle();

// Replaces the record. Empty executable path and name are filled from the
// defaults; an empty name falls back to the executable name, an empty display
// name to the name.
void setMainBundle(BundleInfo bundle);

// The default record described above (it ignores setMainBundle).
BundleInfo defaultMainBundle();

// The executable of this process, from /proc/self/exe; empty when unreadable.
std::filesystem::path executablePath();

}  // namespace platform::system
