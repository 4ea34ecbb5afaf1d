// RurereFileManager: the SDK's one store on disk. Per DSN, under
// <cache>/do.vododi/<dsn-hash>, it keeps the envelopes waiting to be sent
// (capped in number, aged out after 90 days), the current and crashed
// sessions, the last-in-foreground time, the app-state snapshots and
// breadcrumb files of this and the previous launch, and the time-zone offset.
//
// Any thread may call any member. Locks are recursive and never taken in the
// order store lock then path lock. Every operation reports failure by a log
// line and an empty result; none throws. The delegate is held weakly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/transport/client_report.h"
#include "telemetry/rurere/transport/data_category.h"

namespace rurere {

class RurereAppState;
class RurereEnvelope;
class RurereSession;

// Told about every envelope item the envelope limit deleted unsent. Both
// are for a delegate to answer: one that ignored the client reports would
// lose their counts without a word.
class RurereFileManagerDelegate {
 public:
  virtual ~RurereFileManagerDelegate() = default;
  virtual void envelopeItemDeleted(RurereDataCategory category) = 0;
  // A deleted envelope carried a client report: its counts would be lost
  // with it, so they are handed back to be counted again. The report item
  // itself is then not reported to envelopeItemDeleted.
  virtual void clientReportDeleted(const std::vector<RurereDiscardedEvent>& discardedEvents) = 0;
};

// A file read back from the store: its full path and its bytes. Immutable.
class RurereFileContents final {
 public:
  RurereFileContents(std::string path, std::vector<std::uint8_t> contents)
      : path_(std::move(path)), contents_(std::move(contents)) {}
  const std::string& path() const { return path_; }
  const std::vector<std::uint8_t>& contents() const { return contents_; }

 private:
  std::string path_;
  std::vector<std::uint8_t> contents_;
};

class RurereFileManager final : public std::enable_shared_from_this<RurereFileManager> {
 public:
  using Data = std::vector<std::uint8_t>;

  // Builds every path from the options (which must carry a parsed DSN),
  // removes the old "events" folder and creates the DSN and envelopes
  // folders. nullptr and, through `error`, code 108 "Failed to create the
  // directory at path %@." when a folder cannot be created or the options
  // carry no DSN. The date provider names envelopes and ages them out.
  static std::shared_ptr<RurereFileManager> initWithOptions(
      const RurereOptions& options, std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue,
      std::shared_ptr<const RurereCurrentDateProvider> dateProvider,
      std::optional<platform::Error>* error = nullptr);

  static bool createDirectoryAtPath(const std::string& path,
                                    std::optional<platform::Error>* error = nullptr);

  void setDelegate(const std::shared_ptr<RurereFileManagerDelegate>& delegate);

  // Envelopes.
  // Serialises, writes under a fresh ascending name (a temporary file
  // renamed into place, on the calling thread) and enforces the limit;
  // returns the path (also when the write failed). The file and folder are
  // synced to disk later, in batches, on the store's dispatch queue.
  std::string storeEnvelope(const RurereEnvelope& envelope);
  // Waits (at most until the deadline) for the disk syncs of the envelopes
  // stored so far; false when the deadline came first.
  bool waitForPendingSyncs(platform::dispatch::Clock::time_point deadline);
  // The envelope being sent (by path) is exempt from the envelope limit, so
  // that it is never deleted under its sender. Ending the exemption applies
  // the limit again at once: a send that ended without deleting its envelope
  // (no answer, nowhere to send) leaves no more than maxEnvelopes() behind.
  void setEnvelopeInFlight(const std::string& path, bool inFlight);
  std::string uniqueAscendingJsonName();
  std::vector<RurereFileContents> getAllEnvelopes();
  std::optional<RurereFileContents> getOldestEnvelope();
  // The oldest envelope, marked in flight (exempt from the envelope limit)
  // in the same step, so that no limit deletes it between the two.
  std::optional<RurereFileContents> takeOldestEnvelopeForSending();
  std::vector<RurereFileContents> allFilesContentInFolder(const std::string& path);
  std::optional<RurereFileContents> getFileContents(const std::string& folder,
                                                    const std::string& name);
  // Ages envelopes out on the dispatch queue, holding the store weakly.
  void deleteOldEnvelopeItems();
  void deleteOldEnvelopesFromAllRurerePaths();
  std::optional<std::string> getEnvelopesPath(const std::string& entryName);
  void deleteOldEnvelopesFromPath(const std::string& envelopesFolder);
  void deleteAllEnvelopes();
  void handleEnvelopesLimit();

  // Files and folders.
  // Entry names sorted case-insensitively (envelopes: oldest first).
  std::vector<std::string> allFilesInFolder(const std::string& path);
  void removeFileAtPath(const std::string& path);
  bool writeData(const Data& data, const std::string& path);
  void deleteAllFolders();
  void clearDiskState();

  // Sessions.
  void storeCurrentSession(const RurereSession& session);
  void storeCrashedSession(const RurereSession& session);
  std::shared_ptr<RurereSession> readCurrentSession();
  std::shared_ptr<RurereSession> readCrashedSession();
  void deleteCurrentSession();
  void deleteCrashedSession();

  // Last in foreground.
  void storeTimestampLastInForeground(RurereDate date);
  std::optional<RurereDate> readTimestampLastInForeground();
  void deleteTimestampLastInForeground();

  // App state.
  void storeAppState(const RurereAppState& appState);
  std::shared_ptr<RurereAppState> readAppState();
  std::shared_ptr<RurereAppState> readPreviousAppState();
  void moveAppStateToPreviousAppState();
  void deleteAppState();

  // Breadcrumb files.
  void moveBreadcrumbsToPreviousBreadcrumbs();
  std::vector<platform::Value> readPreviousBreadcrumbs();
  void moveState(const std::string& from, const std::string& to);

  // Time-zone offset.
  void storeTimezoneOffset(std::int64_t offset);
  std::optional<std::int64_t> readTimezoneOffset();
  void deleteTimezoneOffset();

  // The date the age-out compares: the file's birth time where the file
  // system records one, else its last modification (stored files are written
  // once, by a rename). None when the file's attributes cannot be read.
  static std::optional<RurereDate> creationDate(const std::string& path);

  const std::string& basePath() const { return basePath_; }
  const std::string& rurerePath() const { return rurerePath_; }
  const std::string& envelopesPath() const { return envelopesPath_; }
  const std::string& eventsPath() const { return eventsPath_; }
  const std::string& currentSessionFilePath() const { return currentSessionFilePath_; }
  const std::string& crashedSessionFilePath() const { return crashedSessionFilePath_; }
  const std::string& lastInForegroundFilePath() const { return lastInForegroundFilePath_; }
  const std::string& appStateFilePath() const { return appStateFilePath_; }
  const std::string& previousAppStateFilePath() const { return previousAppStateFilePath_; }
  const std::string& breadcrumbsFilePathOne() const { return breadcrumbsFilePathOne_; }
  const std::string& breadcrumbsFilePathTwo() const { return breadcrumbsFilePathTwo_; }
  const std::string& previousBreadcrumbsFilePathOne() const {
    return previousBreadcrumbsFilePathOne_;
  }
  const std::string& previousBreadcrumbsFilePathTwo() const {
    return previousBreadcrumbsFilePathTwo_;
  }
  const std::string& timezoneOffsetFilePath() const { return timezoneOffsetFilePath_; }
  std::uint64_t maxEnvelopes() const { return maxEnvelopes_; }
  void setMaxEnvelopes(std::uint64_t value) { maxEnvelopes_ = value; }

  struct Key {
    explicit Key() = default;
  };
  RurereFileManager(Key, std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue,
                    std::shared_ptr<const RurereCurrentDateProvider> dateProvider);

 private:
  void createPathsWithOptions(const RurereOptions& options);
  void storeSession(const RurereSession& session, const std::string& path);
  std::shared_ptr<RurereSession> readSession(const std::string& path);
  std::shared_ptr<RurereAppState> readAppStateFrom(const std::string& path);
  std::optional<Data> readBytes(const std::string& path);
  void removeUnlocked(const std::string& path);
  bool writeEnvelope(const Data& data, const std::string& path);
  void scheduleSync(std::string name);

  std::string basePath_, rurerePath_, eventsPath_, envelopesPath_;
  std::string currentSessionFilePath_, crashedSessionFilePath_, lastInForegroundFilePath_;
  std::string appStateFilePath_, previousAppStateFilePath_;
  std::string breadcrumbsFilePathOne_, breadcrumbsFilePathTwo_;
  std::string previousBreadcrumbsFilePathOne_, previousBreadcrumbsFilePathTwo_;
  std::string timezoneOffsetFilePath_;

  std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue_;
  std::shared_ptr<const RurereCurrentDateProvider> dateProvider_;
  std::uint64_t currentFileCounter_ = 0;  // guarded by storeLock_
  std::uint64_t maxEnvelopes_ = 30;
  std::set<std::string> inFlight_;  // envelope names; guarded by storeLock_

  std::mutex syncLock_;
  std::vector<std::string> pendingSyncs_;  // guarded by syncLock_
  bool syncScheduled_ = false;             // guarded by syncLock_

  std::recursive_mutex storeLock_;
  std::recursive_mutex sessionLock_;
  std::recursive_mutex lastInForegroundLock_;
  std::recursive_mutex appStateLock_;
  std::recursive_mutex previousAppStateLock_;
  std::recursive_mutex breadcrumbsLock_;
  std::recursive_mutex timezoneLock_;
  std::mutex delegateLock_;
  std::weak_ptr<RurereFileManagerDelegate> delegate_;
};

}  // namespace rurere
