/*
 * Fetches the feed, compares its version with the running one and tells listeners by signals. Both
 * public check methods lead to startCheck(), which lets one request run at a time, and the outcome
 * goes through finishCheck(), which chooses the signals. reportToUser_ records whether the user
 * asked, so that a background check speaks up only about an update. The page announced last stays
 * in announcedPage_ for openDownloadPage().
 */
#include "app/updater.h"

#include <string_view>
#include <utility>

#include "pexamo/deployment.h"
#include "platform/dispatch/dispatch.h"
#include "platform/urlsession/configuration.h"
#include "platform/urlsession/url_response.h"
#include "platform/urlsession/url_session.h"

namespace pexamo {
namespace {

QString statusFailure(int status) {
  return QStringLiteral("The update server answered with status %1.").arg(status);
}

}  // namespace

std::shared_ptr<Updater> Updater::make(Configuration configuration) {
  return std::make_shared<Updater>(Passkey(), std::move(configuration));
}

Updater::Updater(Passkey, Configuration configuration) : configuration_(std::move(configuration)) {
  if (!configuration_.urlOpener) configuration_.urlOpener = makeDesktopURLOpener();
  // The app's own version must parse too: compareVersions() ranks an invalid one below any valid
  // one, so every feed would look like an update.
  enabled_ = isUsableUpdateFeedURL(configuration_.feedURL) &&
             parseVersion(configuration_.currentVersion).has_value();
}

Updater::~Updater() = default;

void Updater::checkForUpdates() {
  if (!enabled_) {
    emit checkFailed(QStringLiteral("Updates are turned off in this build of Pexamo."));
    emit checkFinished();
    return;
  }
  startCheck(true);
}

void Updater::checkForUpdatesInBackground() {
  if (!enabled_) return;
  startCheck(false);
}

bool Updater::openDownloadPage() {
  if (!announcedPage_) return false;
  return configuration_.urlOpener->open(*announcedPage_);
}

void Updater::startCheck(bool userInitiated) {
  // If the user asks while a background check runs, that check's result is reported to the user
  // and no second request starts.
  reportToUser_ = reportToUser_ || userInitiated;
  if (checking_) return;
  const auto url = platform::URL::parse(configuration_.feedURL);
  if (!url) {
    // checking_ is still false here, so finishCheck() sends no isCheckingChanged.
    finishCheck(std::nullopt, QStringLiteral("The update feed's address is not valid."));
    return;
  }
  // Set before the signal, so that a slot asking for a check finds this one running.
  checking_ = true;
  emit isCheckingChanged();

  platform::URLSessionConfiguration sessionConfiguration =
      platform::URLSessionConfiguration::ephemeral();
  sessionConfiguration.timeoutIntervalForRequest = configuration_.timeoutSeconds;
  sessionConfiguration.timeoutIntervalForResource = 4 * configuration_.timeoutSeconds;
  sessionConfiguration.requestCachePolicy =
      platform::URLRequestCachePolicy::reloadIgnoringLocalCacheData;
  // The reply is handled on the main queue, where this object lives.
  const auto session =
      platform::URLSession::make(sessionConfiguration, nullptr, platform::dispatch::Queue::main());
  platform::URLRequest request(*url, platform::URLRequestCachePolicy::reloadIgnoringLocalCacheData,
                               configuration_.timeoutSeconds);
  request.allHTTPHeaderFields.set("Accept", "application/json");
  request.allHTTPHeaderFields.set("User-Agent", "Pexamo/" + configuration_.currentVersion);
  // A pending reply does not keep the Updater alive; if it is gone by then, the reply is dropped
  // without a signal. weak_from_this() needs a shared owner, which make() provides.
  const std::weak_ptr<Updater> weakSelf = weak_from_this();
  const auto task = session->dataTask(
      std::move(request), [weakSelf](std::optional<platform::Bytes> data,
                                     std::shared_ptr<const platform::URLResponse> response,
                                     std::optional<platform::Error> error) {
        const auto self = weakSelf.lock();
        if (!self) return;
        if (error) {
          self->finishCheck(std::nullopt, QString::fromStdString(error->localizedDescription()));
          return;
        }
        // A reply that is not HTTP, or none at all, gives a null pointer and skips the status
        // test. Missing data becomes an empty document, which parseUpdateFeed() refuses as
        // malformed.
        const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
        if (http && (http->statusCode() < 200 || http->statusCode() > 299)) {
          self->finishCheck(std::nullopt, statusFailure(http->statusCode()));
          return;
        }
        const std::string_view document =
            data ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size())
                 : std::string_view();
        auto entry = parseUpdateFeed(document);
        if (!entry) {
          self->finishCheck(std::nullopt, QStringLiteral("The update feed could not be read."));
          return;
        }
        self->finishCheck(std::move(entry), std::nullopt);
      });
  task->resume();
  // The session lives until its one task has completed.
  session->finishTasksAndInvalidate();
}

void Updater::finishCheck(std::optional<UpdateFeedEntry> entry, std::optional<QString> failure) {
  // Both flags are cleared before the result signals go out, so a slot may start a new check from
  // them.
  const bool report = std::exchange(reportToUser_, false);
  if (checking_) {
    checking_ = false;
    emit isCheckingChanged();
  }
  if (failure) {
    if (report) emit checkFailed(*failure);
  } else if (entry && compareVersions(entry->version, configuration_.currentVersion) > 0) {
    // A later failure or an up-to-date answer leaves this page in place.
    announcedPage_ = entry->downloadPage;
    emit updateAvailable(QString::fromStdString(entry->version),
                         QString::fromStdString(entry->downloadPage));
  } else if (report) {
    emit upToDate(currentVersion());
  }
  emit checkFinished();
}

// The instance is made at the first call and kept until the program exits. Its null urlOpener
// makes the constructor take the desktop one.
const std::shared_ptr<Updater>& updaterShared() {
  static const std::shared_ptr<Updater> instance = Updater::make({
      .feedURL = std::string(deployment::kUpdateFeedUrl),
      .currentVersion = std::string(deployment::kVersion),
      .urlOpener = nullptr,
  });
  return instance;
}

}  // namespace pexamo
