// RurereCoreDataTracker: turns fetches and saves of a managed-object context
// (platform/datastore) into child spans of the span bound to the scope.
// A fetch becomes "db.sql.query" described as SELECT 'Entity' WHERE ...
// SORT BY ... (compared values shown as "%@"), with data "read_count"; a
// save with pending changes becomes "db.sql.transaction" with the changes
// counted per operation and entity in data "operations". Both carry origin
// "auto.db.core_data", "blocked_main_thread", "db.system" and "db.name",
// and the calling stack when run on the main thread. Without a bound span
// the call runs unchanged and no span is made.
//
// The tracker holds no mutable state; any thread may call it, each with a
// context that thread owns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/datastore/context.h"
#include "platform/foundation/value.h"
#include "telemetry/rurere/data_store/predicate_descriptor.h"

namespace rurere {

class RurereNSProcessInfoWrapper;
class RurereSpan;
class RurereThreadInspector;

// What the tracker needs of the SDK core: the span bound to the current
// hub's scope (nullptr without one). Empty: the SDK's current hub.
struct RurereCoreDataTrackerEnvironment {
  std::function<std::shared_ptr<RurereSpan>()> scopeSpan;
};

class RurereCoreDataTracker final {
 public:
  using FetchMethod = std::function<platform::datastore::FetchResult(
      const platform::datastore::FetchRequest&, std::string*)>;
  using SaveMethod = std::function<bool(std::string*)>;

  RurereCoreDataTracker(std::shared_ptr<RurereThreadInspector> threadInspector,
                        std::shared_ptr<RurereNSProcessInfoWrapper> processInfoWrapper,
                        RurereCoreDataTrackerEnvironment environment = {});

  // Runs the context's own fetch (originalImp) and answers its result.
  platform::datastore::FetchResult managedObjectContextExecuteFetchRequest(
      platform::datastore::ManagedObjectContext& context,
      const platform::datastore::FetchRequest& request, std::string* error,
      const FetchMethod& originalImp) const;
  // Runs the context's own save (originalImp) and answers its result.
  bool managedObjectContextSave(platform::datastore::ManagedObjectContext& context,
                                std::string* error, const SaveMethod& originalImp) const;

  std::string descriptionFromRequest(const platform::datastore::FetchRequest& request) const;
  static std::string sortDescription(
      const std::vector<platform::datastore::SortDescriptor>& descriptors);
  // "INSERTED", "UPDATED", "DELETED" (in this order, only those with
  // changes) to entity name to count.
  static platform::ValueDictionary groupEntitiesOperations(
      const platform::datastore::ManagedObjectContext& context);
  static platform::ValueDictionary countEntities(
      const std::vector<std::shared_ptr<platform::datastore::ManagedObject>>& objects);
  static std::string descriptionForOperations(
      const platform::ValueDictionary& operations,
      const platform::datastore::ManagedObjectContext& context);
  void addExtraInfoToSpan(const std::shared_ptr<RurereSpan>& span,
                          const platform::datastore::ManagedObjectContext& context) const;

  // The describable shape of a request (compared values dropped).
  static RurereFetchRequest describableRequest(const platform::datastore::FetchRequest& request);

  const RurerePredicateDescriptor& predicateDescriptor() const { return predicateDescriptor_; }
  const std::shared_ptr<RurereThreadInspector>& threadInspector() const { return threadInspector_; }
  const std::shared_ptr<RurereNSProcessInfoWrapper>& processInfoWrapper() const {
    return processInfoWrapper_;
  }

 private:
  std::shared_ptr<RurereSpan> startChild(const std::string& operation,
                                         const std::string& description) const;

  RurerePredicateDescriptor predicateDescriptor_;
  std::shared_ptr<RurereThreadInspector> threadInspector_;
  std::shared_ptr<RurereNSProcessInfoWrapper> processInfoWrapper_;
  RurereCoreDataTrackerEnvironment environment_;
};

}  // namespace rurere
