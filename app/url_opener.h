// Opens a URL with the user's default handler (the browser for https).
#pragma once

#include <memory>
#include <string>

namespace pexamo {

class URLOpener {
 public:
  virtual ~URLOpener() = default;
  // True when the URL was handed to the desktop; callable from any thread.
  virtual bool open(const std::string& url) = 0;
};

// The desktop's handler through Qt (QDesktopServices on the GUI thread). Calls
// from other threads are posted to the GUI thread and report true once posted;
// without a QGuiApplication nothing can be opened (false).
std::shared_ptr<URLOpener> makeDesktopURLOpener();

}  // namespace pexamo
