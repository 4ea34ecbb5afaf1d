/*
 * Keeps what the SDK must remember between runs in one folder per DSN. Storing an envelope writes
 * it under a name that sorts by time, queues a delayed sync and trims the folder to its limit; a
 * sender marks the oldest as in flight, which keeps trimming away from it. Sessions, timestamps,
 * app state and the timezone offset have fixed files, written whole under a lock of their own
 * kind. Those locks are taken before storeLock_, and storeLock_ before syncLock_ and
 * delegateLock_. Methods holding storeLock_ call others that take it again, so it must be
 * recursive.
 */
#include "telemetry/rurere/store/file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/system/file_io.h"
#include "telemetry/rurere/app_state/app_state.h"
#include "telemetry/rurere/core/date_util.h"
#include "telemetry/rurere/core/errors.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/rurere_id.h"
#include "telemetry/rurere/session/rurere_session.h"
#include "telemetry/rurere/store/envelope_files.h"
#include "telemetry/rurere/transport/envelope.h"
#include "telemetry/rurere/transport/migrate_session_init.h"
#include "telemetry/rurere/transport/serialization.h"

namespace rurere {
namespace {

// How long written envelopes wait for their fsync: most are sent and
// deleted by then and need none.
constexpr double kEnvelopeSyncDelaySeconds = 1.0;

namespace fs = std::filesystem;

// 90 * 86400 seconds.
constexpr double kMaxEnvelopeAgeSeconds = 7776000.0;  // 90 days
// The limit readBytes sets for any stored file, so a damaged or foreign file cannot fill memory.
constexpr std::size_t kMaxStoredFileBytes = 256 * 1024 * 1024;

// The second part must be relative: an absolute one would replace the first instead of being
// appended.
std::string joinPath(const std::string& a, const std::string& b) {
  return (fs::path(a) / b).string();
}

// Names that differ only in case compare as equal. The characters are taken as unsigned because
// std::tolower is undefined for negative values.
bool caseInsensitiveLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

// The dashes go before bytes 4, 6, 8 and 10, so 16 bytes become the usual groups of 8, 4, 4, 4 and
// 12 digits.
std::string upperUuidText() {
  const auto bytes = RurereId().uuid();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text;
}

double secondsSince1970(RurereDate date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

std::string toText(const std::vector<std::uint8_t>& data) {
  return std::string(data.begin(), data.end());
}

}  // namespace

// A null queue or date provider is replaced by a default one, so the other methods use both
// without a check.
RurereFileManager::RurereFileManager(Key, std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue,
                                     std::shared_ptr<const RurereCurrentDateProvider> dateProvider)
    : dispatchQueue_(std::move(dispatchQueue)), dateProvider_(std::move(dateProvider)) {
  if (!dispatchQueue_) dispatchQueue_ = std::make_shared<RurereDispatchQueueWrapper>();
  if (!dateProvider_) dateProvider_ = std::make_shared<RurereCurrentDateProvider>();
}

// Builds a manager whose folders exist and whose interrupted writes are settled, or returns null
// with the reason in error. A start may therefore rename or delete files before the caller has the
// manager.
std::shared_ptr<RurereFileManager> RurereFileManager::initWithOptions(
    const RurereOptions& options, std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue,
    std::shared_ptr<const RurereCurrentDateProvider> dateProvider,
    std::optional<platform::Error>* error) {
  // Without a DSN there is no folder to own; refusing here keeps two SDK
  // instances without a DSN from sharing one unnamed folder.
  if (!options.parsedDsn()) {
    if (error) {
      *error =
          error_with_description(RurereError::fileIO, "Failed to create the directory at path " +
                                                          options.cacheDirectoryPath + ".");
    }
    return nullptr;
  }
  // Needs a shared owner from the beginning, because the queued jobs hold the manager through
  // weak_from_this().
  auto manager =
      std::make_shared<RurereFileManager>(Key{}, std::move(dispatchQueue), std::move(dateProvider));
  manager->createPathsWithOptions(options);
  // Nothing stored in the events folder survives a start.
  manager->removeFileAtPath(manager->eventsPath_);
  // Each folder is passed by itself because createDirectoryAtPath restricts the access rights of
  // the last folder in the path only.
  for (const auto* path : {&manager->rurerePath_, &manager->envelopesPath_}) {
    std::optional<platform::Error> underlying;
    if (!createDirectoryAtPath(*path, &underlying)) {
      if (error) {
        *error = error_with_underlying_error(
            RurereError::fileIO, "Failed to create the directory at path " + *path + ".",
            underlying.value_or(platform::Error::posix(EIO)));
      }
      return nullptr;
    }
  }
  manager->maxEnvelopes_ = options.maxCacheItems;
  // What a writer killed between writing and renaming left: finished, or
  // removed, before anything lists the envelopes.
  const auto recovered = store::recover_interrupted_envelope_writes(manager->envelopesPath_);
  if (!recovered.renamed.empty() || !recovered.removed.empty()) {
    RURERE_LOG_DEBUG("Recovered " + std::to_string(recovered.renamed.size()) + " and removed " +
                     std::to_string(recovered.removed.size()) + " interrupted envelope write(s).");
  }
  return manager;
}

// Only composes paths and touches no file. The order matters, since each level is built on the one
// before, and the DSN must have been parsed: its hash names the folder, so two DSNs never share
// sessions or envelopes unless their hashes match.
void RurereFileManager::createPathsWithOptions(const RurereOptions& options) {
  RURERE_LOG_DEBUG("RurereFileManager.cachePath: " + options.cacheDirectoryPath);
  basePath_ = joinPath(options.cacheDirectoryPath, "do.vododi");
  rurerePath_ = joinPath(basePath_, options.parsedDsn()->getHash());
  eventsPath_ = joinPath(rurerePath_, "events");
  envelopesPath_ = joinPath(rurerePath_, "envelopes");
  currentSessionFilePath_ = joinPath(rurerePath_, "session.current");
  crashedSessionFilePath_ = joinPath(rurerePath_, "session.crashed");
  lastInForegroundFilePath_ = joinPath(rurerePath_, "lastInForeground.timestamp");
  appStateFilePath_ = joinPath(rurerePath_, "app.state");
  previousAppStateFilePath_ = joinPath(rurerePath_, "previous.app.state");
  breadcrumbsFilePathOne_ = joinPath(rurerePath_, "breadcrumbs.1.state");
  breadcrumbsFilePathTwo_ = joinPath(rurerePath_, "breadcrumbs.2.state");
  previousBreadcrumbsFilePathOne_ = joinPath(rurerePath_, "previous.breadcrumbs.1.state");
  previousBreadcrumbsFilePathTwo_ = joinPath(rurerePath_, "previous.breadcrumbs.2.state");
  timezoneOffsetFilePath_ = joinPath(rurerePath_, "timezone.offset");
}

// An existing folder counts as success and has its rights set again, so this also serves as a
// check before a write. On failure the error is always set, and writeEnvelope and writeData rely
// on that when they log it.
bool RurereFileManager::createDirectoryAtPath(const std::string& path,
                                              std::optional<platform::Error>* error) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (!ec && fs::is_directory(path, ec)) {
    // The folder holds sessions and events of the user: private to the user.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    return true;
  }
  // With no error code the path exists but is something other than a folder.
  if (error) *error = platform::Error::posix(ec ? ec.value() : ENOTDIR);
  return false;
}

void RurereFileManager::setDelegate(const std::shared_ptr<RurereFileManagerDelegate>& delegate) {
  // Only a weak reference is kept, so the caller must keep the delegate alive for as long as it
  // wants the reports.
  const std::lock_guard lock(delegateLock_);
  delegate_ = delegate;
}

// MARK: envelopes

std::string RurereFileManager::uniqueAscendingJsonName() {
  // At 1700000000.5 seconds with the counter at 7 the name is "1700000000.500000-00007-", a UUID
  // and ".json". Six fixed decimals and the padded counter make text order follow time order,
  // which is how the oldest envelope is found. The UUID keeps names from two processes apart.
  const std::lock_guard lock(storeLock_);
  char seconds[64];
  // std::to_chars writes a dot as the decimal sign whatever the locale is.
  const auto result =
      std::to_chars(seconds, seconds + sizeof seconds, secondsSince1970(dateProvider_->date()),
                    std::chars_format::fixed, 6);
  std::string counter = std::to_string(currentFileCounter_++);
  if (counter.size() < 5) counter.insert(0, 5 - counter.size(), '0');
  return std::string(seconds, result.ptr) + "-" + counter + "-" + upperUuidText() + ".json";
}

// The path comes back even when the write failed, which is only logged, so a caller cannot take it
// as proof that the file exists.
std::string RurereFileManager::storeEnvelope(const RurereEnvelope& envelope) {
  const auto data = RurereSerialization::dataWithEnvelope(envelope);
  // Held from choosing the name to trimming, so that no other store, trim or take on this manager
  // comes in between.
  const std::lock_guard lock(storeLock_);
  const auto path = joinPath(envelopesPath_, uniqueAscendingJsonName());
  RURERE_LOG_DEBUG("Writing envelope to path: " + path);
  if (!writeEnvelope(data.value_or(Data{}), path)) {
    RURERE_LOG_WARNING("Failed to store envelope.");
  }
  handleEnvelopesLimit();
  return path;
}

bool RurereFileManager::writeEnvelope(const Data& data, const std::string& path) {
  std::optional<platform::Error> error;
  // The folder may have been removed since the start, for example by deleteAllFolders, so it is
  // made again when needed.
  if (!createDirectoryAtPath(envelopesPath_, &error)) {
    RURERE_LOG_ERROR("File I/O not available at path " + path + ": " + error->description());
    return false;
  }
  const fs::path target(path);
  std::error_code ec;
  if (!store::write_envelope_file(
          target.parent_path(), target.filename().string(),
          std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), &ec)) {
    RURERE_LOG_ERROR("Failed to write data to path " + path + ": " + ec.message());
    return false;
  }
  // Queued only after the rename, when the final name exists. The name goes without its folder,
  // which the sync adds.
  scheduleSync(target.filename().string());
  return true;
}

void RurereFileManager::scheduleSync(std::string name) {
  {
    const std::lock_guard lock(syncLock_);
    pendingSyncs_.push_back(std::move(name));
    // The block already on its way will pick this name up.
    if (syncScheduled_) return;
    syncScheduled_ = true;
  }
  // One block, a moment later, syncs every envelope written until it runs,
  // and the folder once: a burst of captures costs a few fsyncs, none on a
  // capturing thread, and an envelope already sent and deleted by then
  // costs none. A flush syncs at once (waitForPendingSyncs).
  std::weak_ptr<RurereFileManager> weakSelf = weak_from_this();
  dispatchQueue_->dispatchAfter(kEnvelopeSyncDelaySeconds, [weakSelf] {
    const auto self = weakSelf.lock();
    if (!self) return;
    std::vector<std::string> names;
    {
      const std::lock_guard lock(self->syncLock_);
      // The list is emptied and the flag cleared under one lock. A name added afterwards therefore
      // schedules a new block and cannot be left waiting without one.
      names.swap(self->pendingSyncs_);
      self->syncScheduled_ = false;
    }
    if (!names.empty()) store::sync_envelope_files(self->envelopesPath_, names);
  });
}

// Brings forward the syncs still waiting for their delay and waits for the queue until the
// deadline; the result is that of the wait.
bool RurereFileManager::waitForPendingSyncs(platform::dispatch::Clock::time_point deadline) {
  bool pending = false;
  {
    const std::lock_guard lock(syncLock_);
    pending = !pendingSyncs_.empty();
  }
  if (pending) {
    // What waits for its delay is synced now; the delayed block then finds
    // nothing left.
    std::weak_ptr<RurereFileManager> weakSelf = weak_from_this();
    dispatchQueue_->dispatchAsyncWithBlock([weakSelf] {
      const auto self = weakSelf.lock();
      if (!self) return;
      std::vector<std::string> names;
      {
        const std::lock_guard lock(self->syncLock_);
        // syncScheduled_ stays set, since the delayed block is still due and will clear it. Names
        // added until then go out with that block.
        names.swap(self->pendingSyncs_);
      }
      if (!names.empty()) store::sync_envelope_files(self->envelopesPath_, names);
    });
  }
  // Waits even when no name is pending: a block may already have taken the names and still be
  // syncing them.
  return dispatchQueue_->waitForQueuedWork(deadline);
}

void RurereFileManager::setEnvelopeInFlight(const std::string& path, bool inFlight) {
  // Envelopes are tracked by file name, so the folder part of the path does not matter.
  const std::lock_guard lock(storeLock_);
  if (inFlight) {
    inFlight_.insert(fs::path(path).filename().string());
    return;
  }
  // Envelopes stored while this one was in flight may have filled the store
  // beside it; nothing else would bring it back under its limit.
  if (inFlight_.erase(fs::path(path).filename().string()) != 0) handleEnvelopesLimit();
}

std::optional<RurereFileContents> RurereFileManager::takeOldestEnvelopeForSending() {
  // Listing, reading and marking happen under one lock, so two senders cannot take the same
  // envelope and trimming cannot delete it in between. The name stays marked until
  // setEnvelopeInFlight is called with false, and the sender must do that, or the envelope is
  // passed over for the rest of the run.
  const std::lock_guard lock(storeLock_);
  for (const auto& name : allFilesInFolder(envelopesPath_)) {
    if (inFlight_.count(name) != 0) continue;
    auto file = getFileContents(envelopesPath_, name);
    if (file) inFlight_.insert(name);
    return file;
  }
  return std::nullopt;
}

std::vector<RurereFileContents> RurereFileManager::getAllEnvelopes() {
  return allFilesContentInFolder(envelopesPath_);
}

std::optional<RurereFileContents> RurereFileManager::getOldestEnvelope() {
  std::vector<std::string> names;
  {
    // Covers the listing only. The file may be gone by the time it is read, and the result is then
    // empty. Unlike takeOldestEnvelopeForSending, this neither skips nor marks envelopes in
    // flight.
    const std::lock_guard lock(storeLock_);
    names = allFilesInFolder(envelopesPath_);
  }
  if (names.empty()) return std::nullopt;
  return getFileContents(envelopesPath_, names.front());
}

std::vector<RurereFileContents> RurereFileManager::allFilesContentInFolder(
    const std::string& path) {
  // Held through the reading as well, so this manager does not delete a listed file before its
  // turn. A file that cannot be read is left out.
  const std::lock_guard lock(storeLock_);
  std::vector<RurereFileContents> contents;
  for (const auto& name : allFilesInFolder(path)) {
    if (auto file = getFileContents(path, name)) contents.push_back(std::move(*file));
  }
  return contents;
}

std::optional<RurereFileContents> RurereFileManager::getFileContents(const std::string& folder,
                                                                     const std::string& name) {
  const auto path = joinPath(folder, name);
  auto bytes = readBytes(path);
  if (!bytes) return std::nullopt;
  return RurereFileContents(path, std::move(*bytes));
}

std::optional<RurereFileManager::Data> RurereFileManager::readBytes(const std::string& path) {
  std::error_code ec;
  // Folders, pipes and devices are refused before opening, as reading a pipe could block. All
  // failures look the same to the caller: no data.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto text = platform::system::readWholeFile(path, kMaxStoredFileBytes, &ec);
  if (!text) return std::nullopt;
  return Data(text->begin(), text->end());
}

// Deletes the oldest envelopes beyond the limit and tells the delegate what was lost with them. It
// runs after each store and when an envelope stops being in flight.
void RurereFileManager::handleEnvelopesLimit() {
  const std::lock_guard lock(storeLock_);
  // The envelope being sent is not the cache's to delete: the transport
  // deletes it once the service answered, and it is not lost.
  auto names = allFilesInFolder(envelopesPath_);
  std::erase_if(names, [this](const std::string& name) { return inFlight_.count(name) != 0; });
  // Signed, so that a store below its limit gives a negative number instead of wrapping round: 3
  // names with a limit of 30 give -27 and nothing happens, while 32 names give 2 and the first
  // two, the oldest, go.
  const auto n = static_cast<std::int64_t>(names.size()) - static_cast<std::int64_t>(maxEnvelopes_);
  if (n < 1) return;
  std::shared_ptr<RurereFileManagerDelegate> delegate;
  {
    const std::lock_guard delegateLock(delegateLock_);
    // The strong reference keeps the delegate alive through the loop, and delegateLock_ is free
    // again before it is called. Without a delegate the files are deleted all the same and nothing
    // is reported.
    delegate = delegate_.lock();
  }
  for (std::int64_t i = 0; i < n; ++i) {
    const auto path = joinPath(envelopesPath_, names[static_cast<std::size_t>(i)]);
    // In-flight envelopes were taken out of names above, so the envelope being sent is not offered
    // as a new home for the session's init flag.
    std::vector<std::string> others;
    for (std::size_t j = 0; j < names.size(); ++j) {
      if (j != static_cast<std::size_t>(i)) others.push_back(names[j]);
    }
    const auto bytes = readBytes(path);
    const auto envelope = bytes ? RurereSerialization::envelopeWithData(*bytes) : nullptr;
    // Must run before the deletion: the flag has to be on another envelope before the one carrying
    // it disappears.
    const bool migrated =
        envelope && RurereMigrateSessionInit::migrateSessionInit(envelope, envelopesPath_, others);
    // Only what this call really deletes is counted lost.
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) continue;
    RURERE_LOG_DEBUG("Successfully deleted file at " + path);
    if (!envelope || !delegate) continue;
    for (const auto& item : envelope->items()) {
      if (item->header()->type() == "client_report") {
        // The counts it carried were lost with no other trace: they go back
        // to be sent with a later envelope. Only an unreadable report is lost.
        if (const auto counts = RurereClientReport::discardedEventsFromData(item->data())) {
          delegate->clientReportDeleted(*counts);
          continue;
        }
      }
      const auto category = data_category_for_item_type(item->header()->type());
      // The session lives on through the envelope that received its init flag, so it is not
      // reported as lost.
      if (migrated && category == RurereDataCategory::session) continue;
      delegate->envelopeItemDeleted(category);
    }
  }
  RURERE_LOG_DEBUG("Removed " + std::to_string(n) + " file(s) from <" +
                   fs::path(envelopesPath_).filename().string() + ">");
}

void RurereFileManager::deleteOldEnvelopeItems() {
  // The job holds only a weak reference, so it does not keep the manager alive and does nothing
  // once it is gone.
  std::weak_ptr<RurereFileManager> weakSelf = weak_from_this();
  dispatchQueue_->dispatchAsyncWithBlock([weakSelf] {
    if (const auto self = weakSelf.lock()) {
      RURERE_LOG_DEBUG("Dispatched deletion of old envelopes from " + self->rurerePath_);
      self->deleteOldEnvelopesFromAllRurerePaths();
    }
  });
}

void RurereFileManager::deleteOldEnvelopesFromAllRurerePaths() {
  // Goes through the folders of all DSNs below the base folder, not just this one, because
  // envelopes of a DSN the app no longer uses would otherwise stay for good.
  for (const auto& name : allFilesInFolder(basePath_)) {
    if (const auto envelopes = getEnvelopesPath(name)) deleteOldEnvelopesFromPath(*envelopes);
  }
}

// Maps an entry of the base folder to the envelopes folder to clean: a DSN's folder "abc" gives
// "abc/envelopes", while a folder whose name already ends in "envelopes" is used as it is. Other
// entries give nothing.
std::optional<std::string> RurereFileManager::getEnvelopesPath(const std::string& entryName) {
  const auto full = joinPath(basePath_, entryName);
  if (full.ends_with(".DS_Store")) {
    RURERE_LOG_DEBUG("Ignoring .DS_Store file when building envelopes path at path: " + full);
    return std::nullopt;
  }
  std::error_code ec;
  // The link itself is examined, not its target, so a symbolic link to a folder is ignored and the
  // cleaning stays below the base folder.
  const auto status = fs::symlink_status(full, ec);
  if (ec) {
    RURERE_LOG_WARNING("Could not get attributes of item at path: " + full +
                       ". Error: " + ec.message());
    return std::nullopt;
  }
  if (status.type() != fs::file_type::directory) {
    RURERE_LOG_DEBUG("Ignoring non directory when deleting old envelopes at path: " + full);
    return std::nullopt;
  }
  if (full.ends_with("envelopes")) return full;
  return joinPath(full, "envelopes");
}

std::optional<RurereDate> RurereFileManager::creationDate(const std::string& path) {
  struct statx attributes {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME,
              &attributes) != 0) {
    return std::nullopt;
  }
  // Not every file system records a creation time; the last modification stands in for it then.
  const auto& stamp =
      (attributes.stx_mask & STATX_BTIME) ? attributes.stx_btime : attributes.stx_mtime;
  return RurereDate(std::chrono::duration_cast<RurereDate::duration>(
      std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
}

void RurereFileManager::deleteOldEnvelopesFromPath(const std::string& envelopesFolder) {
  const double now = secondsSince1970(dateProvider_->date());
  for (const auto& name : allFilesInFolder(envelopesFolder)) {
    const auto path = joinPath(envelopesFolder, name);
    const auto created = creationDate(path);
    if (!created) {
      RURERE_LOG_WARNING("Could not get NSFileCreationDate from " + path);
      continue;
    }
    // A date in the future, after the clock was set back, gives a negative age, and the envelope
    // stays.
    if (now - secondsSince1970(*created) > kMaxEnvelopeAgeSeconds) {
      removeFileAtPath(path);
      RURERE_LOG_DEBUG("Removed envelope at path " + path + " because it was older than 90 days");
    }
  }
}

void RurereFileManager::deleteAllEnvelopes() {
  // Removing the whole folder also takes the hidden temporary files, which allFilesInFolder does
  // not list.
  removeFileAtPath(envelopesPath_);
  if (!createDirectoryAtPath(envelopesPath_)) RURERE_LOG_ERROR("Couldn't create envelopes path.");
}

// MARK: files and folders

std::vector<std::string> RurereFileManager::allFilesInFolder(const std::string& path) {
  // Lists names without their folder, oldest first for envelopes. A missing folder is an ordinary
  // empty result; one that cannot be opened is logged as an error and gives an empty list too.
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    RURERE_LOG_INFO("Returning empty files list, as folder doesn't exist at path: " + path);
    return {};
  }
  std::vector<std::string> names;
  fs::directory_iterator it(path, ec);
  if (ec) {
    RURERE_LOG_ERROR("Couldn't load files in folder " + path + ": " + ec.message());
    return {};
  }
  for (const auto& entry : it) {
    // Temporary files of an atomic write in progress are not entries yet.
    const auto name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    names.push_back(name);
  }
  // The directory gives its entries in no set order, and callers rely on the first name being the
  // oldest.
  std::sort(names.begin(), names.end(), caseInsensitiveLess);
  return names;
}

void RurereFileManager::removeUnlocked(const std::string& path) {
  std::error_code ec;
  // Looks at the link itself, so a dangling link is found and removed too. remove_all deletes a
  // link without following it, and a folder with all it holds.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    RURERE_LOG_DEBUG("No file to delete at " + path);
    return;
  }
  fs::remove_all(path, ec);
  if (ec) {
    RURERE_LOG_ERROR("Error occurred while deleting file at " + path + " because of " +
                     ec.message());
  } else {
    RURERE_LOG_DEBUG("Successfully deleted file at " + path);
  }
}

void RurereFileManager::removeFileAtPath(const std::string& path) {
  // Every caller that holds one of the per-kind locks takes storeLock_ here as the second one.
  // Taking them the other way round could deadlock.
  const std::lock_guard lock(storeLock_);
  removeUnlocked(path);
}

bool RurereFileManager::writeData(const Data& data, const std::string& path) {
  std::optional<platform::Error> error;
  // Recreates the DSN's folder when it was deleted since the start, so storing works again after
  // clearDiskState.
  if (!createDirectoryAtPath(rurerePath_, &error)) {
    RURERE_LOG_ERROR("File I/O not available at path " + path + ": " + error->description());
    return false;
  }
  std::error_code ec;
  // An atomic write leaves either the old contents or the new ones under the name, never a
  // half-written file.
  if (!platform::system::writeFileAtomically(
          path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), 0600,
          &ec)) {
    RURERE_LOG_ERROR("Failed to write data to path " + path + ": " + ec.message());
    return false;
  }
  return true;
}

void RurereFileManager::deleteAllFolders() {
  // Removes this DSN's data only; clearDiskState removes the base folder and with it the data of
  // all DSNs. Neither makes the folders again, which the next write does.
  removeFileAtPath(rurerePath_);
}

void RurereFileManager::clearDiskState() {
  removeFileAtPath(basePath_);
}

// MARK: sessions

void RurereFileManager::storeCurrentSession(const RurereSession& session) {
  storeSession(session, currentSessionFilePath_);
}

void RurereFileManager::storeCrashedSession(const RurereSession& session) {
  storeSession(session, crashedSessionFilePath_);
}

void RurereFileManager::storeSession(const RurereSession& session, const std::string& path) {
  // Serialized before the lock is taken, so the lock covers the file access alone.
  const auto data = RurereSerialization::dataWithSession(session);
  RURERE_LOG_DEBUG("Writing session: " + path);
  const std::lock_guard lock(sessionLock_);
  if (!data || !writeData(*data, path)) RURERE_LOG_WARNING("Failed to write session data.");
}

std::shared_ptr<RurereSession> RurereFileManager::readCurrentSession() {
  return readSession(currentSessionFilePath_);
}

std::shared_ptr<RurereSession> RurereFileManager::readCrashedSession() {
  return readSession(crashedSessionFilePath_);
}

// Null means either no readable file or contents that are no session; only the log tells them
// apart.
std::shared_ptr<RurereSession> RurereFileManager::readSession(const std::string& path) {
  RURERE_LOG_DEBUG("Reading from session: " + path);
  std::optional<Data> data;
  {
    const std::lock_guard lock(sessionLock_);
    // The bytes are copied out under the lock and parsed after it is released.
    data = readBytes(path);
  }
  if (!data) {
    RURERE_LOG_WARNING("No data found at " + path);
    return nullptr;
  }
  auto session = RurereSerialization::sessionWithData(*data);
  if (!session) {
    RURERE_LOG_ERROR("Data stored in session: '" + path + "' was not parsed as session.");
  }
  return session;
}

void RurereFileManager::deleteCurrentSession() {
  RURERE_LOG_DEBUG("Deleting session: " + currentSessionFilePath_);
  const std::lock_guard lock(sessionLock_);
  removeFileAtPath(currentSessionFilePath_);
}

void RurereFileManager::deleteCrashedSession() {
  RURERE_LOG_DEBUG("Deleting session: " + crashedSessionFilePath_);
  const std::lock_guard lock(sessionLock_);
  removeFileAtPath(crashedSessionFilePath_);
}

// MARK: last in foreground

void RurereFileManager::storeTimestampLastInForeground(RurereDate date) {
  // The SIGTERM handler writes the same kind of ISO 8601 text to this file without taking this
  // lock, so the format here and there must stay in step.
  const auto text = iso8601_string_from_date(date);
  RURERE_LOG_DEBUG("Persisting lastInForeground: " + text);
  const std::lock_guard lock(lastInForegroundLock_);
  if (!writeData(Data(text.begin(), text.end()), lastInForegroundFilePath_)) {
    RURERE_LOG_WARNING("Failed to store timestamp of last foreground event.");
  }
}

std::optional<RurereDate> RurereFileManager::readTimestampLastInForeground() {
  RURERE_LOG_DEBUG("Reading timestamp of last in foreground at: " + lastInForegroundFilePath_);
  std::optional<Data> data;
  {
    const std::lock_guard lock(lastInForegroundLock_);
    // The lock covers the read alone; the text is parsed from the copy.
    data = readBytes(lastInForegroundFilePath_);
  }
  if (!data) {
    RURERE_LOG_DEBUG("No lastInForeground found.");
    return std::nullopt;
  }
  return date_from_iso8601_string(toText(*data));
}

void RurereFileManager::deleteTimestampLastInForeground() {
  RURERE_LOG_DEBUG("Deleting LastInForeground at: " + lastInForegroundFilePath_);
  const std::lock_guard lock(lastInForegroundLock_);
  removeFileAtPath(lastInForegroundFilePath_);
}

// MARK: app state

void RurereFileManager::storeAppState(const RurereAppState& appState) {
  // Done before the lock, so a state that cannot be serialized leaves the stored one untouched.
  const auto data = RurereSerialization::dataWithJSONObject(appState.serialize());
  if (!data) {
    RURERE_LOG_ERROR("Failed to store app state, because of an error in serialization");
    return;
  }
  const std::lock_guard lock(appStateLock_);
  if (!writeData(*data, appStateFilePath_)) RURERE_LOG_WARNING("Failed to store app state.");
}

std::shared_ptr<RurereAppState> RurereFileManager::readAppState() {
  const std::lock_guard lock(appStateLock_);
  return readAppStateFrom(appStateFilePath_);
}

std::shared_ptr<RurereAppState> RurereFileManager::readPreviousAppState() {
  const std::lock_guard lock(previousAppStateLock_);
  return readAppStateFrom(previousAppStateFilePath_);
}

std::shared_ptr<RurereAppState> RurereFileManager::readAppStateFrom(const std::string& path) {
  // No readable file and bytes that do not parse may both end without a state, but only the first
  // is logged here.
  const auto data = readBytes(path);
  if (!data) {
    RURERE_LOG_WARNING("No app state data found at " + path);
    return nullptr;
  }
  return RurereSerialization::appStateWithData(*data);
}

void RurereFileManager::moveAppStateToPreviousAppState() {
  // Sets aside what the last run wrote before this run's first store replaces it, so it must be
  // called ahead of storeAppState.
  const std::lock_guard lock(appStateLock_);
  moveState(appStateFilePath_, previousAppStateFilePath_);
}

void RurereFileManager::deleteAppState() {
  const std::lock_guard lock(appStateLock_);
  // Both files go, so a later move or read finds no trace of either run.
  removeFileAtPath(appStateFilePath_);
  removeFileAtPath(previousAppStateFilePath_);
}

// MARK: breadcrumbs

void RurereFileManager::moveBreadcrumbsToPreviousBreadcrumbs() {
  // One lock covers both moves, because the two files together form one list of breadcrumbs.
  const std::lock_guard lock(breadcrumbsLock_);
  moveState(breadcrumbsFilePathOne_, previousBreadcrumbsFilePathOne_);
  moveState(breadcrumbsFilePathTwo_, previousBreadcrumbsFilePathTwo_);
}

void RurereFileManager::moveState(const std::string& from, const std::string& to) {
  RURERE_LOG_DEBUG("Moving state " + from + " to previous " + to + ".");
  // The rename would replace the target anyway. Removing it first matters when there is nothing to
  // move: an older previous state would otherwise remain and pass for that of the last run.
  removeFileAtPath(to);
  std::error_code ec;
  fs::rename(from, to, ec);
  // Having nothing to move is normal, for example at the very first start, and is not logged as an
  // error.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    RURERE_LOG_ERROR("Failed to move " + from + " to previous state file: " + ec.message());
  }
}

// Joins the two files into one list, a JSON value per line. A line that does not parse is logged
// and skipped, so one damaged line does not cost the others.
std::vector<platform::Value> RurereFileManager::readPreviousBreadcrumbs() {
  const auto linesOf = [this](const std::string& path) {
    std::vector<std::string> lines;
    const auto data = readBytes(path);
    if (!data) return lines;
    const auto text = toText(*data);
    std::size_t start = 0;
    while (true) {
      // Splits at each newline and keeps the last piece even when it is empty: "a\nb\n" gives "a",
      // "b" and "", so a closing newline adds one to the count and is skipped below.
      const auto end = text.find('\n', start);
      lines.push_back(
          text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  };
  const auto lines1 = linesOf(previousBreadcrumbsFilePathOne_);
  const auto lines2 = linesOf(previousBreadcrumbsFilePathTwo_);
  // True only when neither file could be read, since even an empty file yields one empty piece.
  if (lines1.empty() && lines2.empty()) return {};
  std::vector<std::string> ordered;
  // The file with more lines goes first and counts as the older part. With 5 lines in the first
  // file and 2 in the second, the first leads; when the counts are equal, the second file does.
  const auto& first = lines1.size() > lines2.size() ? lines1 : lines2;
  const auto& second = lines1.size() > lines2.size() ? lines2 : lines1;
  ordered.insert(ordered.end(), first.begin(), first.end());
  ordered.insert(ordered.end(), second.begin(), second.end());

  std::vector<platform::Value> breadcrumbs;
  for (const auto& line : ordered) {
    if (line.empty()) {
      RURERE_LOG_ERROR("Error deserializing breadcrumb: empty line");
      continue;
    }
    // The false argument turns exceptions off: bad input gives a discarded value, which is tested
    // next. The ordered type keeps the keys in the order they have in the file.
    const auto json = nlohmann::ordered_json::parse(line, nullptr, false);
    if (json.is_discarded()) {
      // The parser's message quotes input bytes; only the kind is logged.
      RURERE_LOG_ERROR("Error deserializing breadcrumb: invalid JSON");
      continue;
    }
    breadcrumbs.push_back(platform::Value::fromJSON(json));
  }
  return breadcrumbs;
}

// MARK: time-zone offset

void RurereFileManager::storeTimezoneOffset(std::int64_t offset) {
  // Kept as plain decimal text, with a minus sign for negative offsets, which is just what
  // readTimezoneOffset accepts.
  const auto text = std::to_string(offset);
  RURERE_LOG_DEBUG("Persisting timezone offset: " + text);
  const std::lock_guard lock(timezoneLock_);
  if (!writeData(Data(text.begin(), text.end()), timezoneOffsetFilePath_)) {
    RURERE_LOG_WARNING("Failed to store timezone offset.");
  }
}

std::optional<std::int64_t> RurereFileManager::readTimezoneOffset() {
  RURERE_LOG_DEBUG("Reading timezone offset");
  std::optional<Data> data;
  {
    const std::lock_guard lock(timezoneLock_);
    data = readBytes(timezoneOffsetFilePath_);
  }
  if (!data) {
    RURERE_LOG_DEBUG("No timezone offset found.");
    return std::nullopt;
  }
  const auto text = toText(*data);
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number that fits: "-3600" is read as -3600, while an empty file,
  // "3600\n" or a value beyond 64 bits counts as no stored offset.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

void RurereFileManager::deleteTimezoneOffset() {
  const std::lock_guard lock(timezoneLock_);
  // A missing file is only logged, so deleting twice does no harm.
  removeFileAtPath(timezoneOffsetFilePath_);
}

}  // namespace rurere
