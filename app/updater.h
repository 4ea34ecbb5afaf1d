// Pexamo's updater: reads the update feed (update_feed.h) and, when it names a
// newer version than this build's, tells the developer and offers to open the
// download page in the browser. It never downloads or runs anything.
//
// checkForUpdates() is the menu command: it always answers, with
// updateAvailable, upToDate or checkFailed. checkForUpdatesInBackground() is
// the launch check: it is silent unless there is a newer version. A check
// asked for while one runs joins it (a user's check then answers). Without a
// usable feed URL (empty, a host under ".invalid", plain http to anything but
// loopback) updates are off: checks do nothing but a user's check reports it.
//
// Threads: create, use and destroy on the main (GUI) thread; the feed is
// fetched by the URL session and its reply handled on the main dispatch queue,
// which the app binds to Qt's event loop. Held by shared_ptr: a reply that
// comes after the last owner has gone is dropped.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "app/update_feed.h"
#include "app/url_opener.h"

namespace pexamo {

class Updater final : public QObject, public std::enable_shared_from_this<Updater> {
  Q_OBJECT
  Q_PROPERTY(bool isEnabled READ isEnabled CONSTANT)
  Q_PROPERTY(bool isChecking READ isChecking NOTIFY isCheckingChanged)
  Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)

 private:
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  struct Configuration {
    std::string feedURL;
    std::string currentVersion;
    // Opens the download page; default: the desktop's browser.
    std::shared_ptr<URLOpener> urlOpener;
    // Seconds without progress before the fetch fails.
    double timeoutSeconds = 30.0;
  };

  static std::shared_ptr<Updater> make(Configuration configuration);
  // Through make() only: replies find the updater through a weak_ptr.
  Updater(Passkey, Configuration configuration);
  ~Updater() override;

  bool isEnabled() const { return enabled_; }
  bool isChecking() const { return checking_; }
  QString currentVersion() const { return QString::fromStdString(configuration_.currentVersion); }

  // The menu command "Check for updates".
  Q_INVOKABLE void checkForUpdates();
  // The launch check.
  void checkForUpdatesInBackground();
  // Opens the download page of the newer version last announced; false when
  // none was announced or the browser could not be asked.
  Q_INVOKABLE bool openDownloadPage();

 signals:
  void updateAvailable(const QString& version, const QString& downloadPage);
  void upToDate(const QString& currentVersion);
  void checkFailed(const QString& description);
  void isCheckingChanged();
  // After every check, whatever its outcome (also a silent one).
  void checkFinished();

 private:
  void startCheck(bool userInitiated);
  void finishCheck(std::optional<UpdateFeedEntry> entry, std::optional<QString> failure);

  Configuration configuration_;
  bool enabled_ = false;
  bool checking_ = false;
  bool reportToUser_ = false;
  std::optional<std::string> announcedPage_;
};

// The process-wide updater on the deployment's feed and this build's version,
// created on first use (thread-safe) and kept for the life of the process.
const std::shared_ptr<Updater>& updaterShared();

}  // namespace pexamo
