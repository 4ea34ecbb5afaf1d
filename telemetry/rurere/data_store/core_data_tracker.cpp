/*
 * Wraps a context's fetch or save in a child span: describe the work, start the span, run the
 * original call, add the results and finish. The original call runs exactly once whether or not a
 * span exists, and its result is returned unchanged. Store predicates and sort keys are first
 * converted to plain describable values, from which the shared description code builds the text.
 * Pending changes are counted per entity before a save, and those counts feed both the span's
 * description and its data.
 */
#include "telemetry/rurere/data_store/core_data_tracker.h"

#include "platform/dispatch/dispatch.h"
#include "platform/runtime/runtime.h"
#include "telemetry/rurere/core/internal_util.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere/performance/span.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere/threads/thread_inspector.h"

namespace rurere {

namespace {

namespace ds = platform::datastore;

constexpr const char* kOrigin = "auto.db.core_data";

// Converts recursively, one level per nested compound predicate. A comparison such as age > 30
// keeps its key and operator but has a bare constant on the right, so it is later printed as "age
// > %@".
RurerePredicate describable(const ds::Predicate& predicate) {
  if (const auto* comparison = std::get_if<ds::ComparisonPredicate>(&predicate.value)) {
    // The compared values stay out of the description: each is a constant.
    return {RurereComparisonPredicate{RurereExpression::key(comparison->key),
                                      static_cast<int>(comparison->op),
                                      RurereExpression::constant()}};
  }
  const auto& compound = std::get<ds::CompoundPredicate>(predicate.value);
  RurereCompoundPredicate out;
  // The enum's number passes through unchanged, so it has to match the values that
  // compoundPredicateTypeDescription switches on; the same holds for op above and the operator
  // texts.
  out.type = static_cast<int>(compound.type);
  for (const auto& sub : compound.subpredicates) out.subpredicates.push_back(describable(sub));
  return {std::move(out)};
}

const char* statusText(bool ok) {
  return ok ? "ok" : "error";
}

}  // namespace

RurereCoreDataTracker::RurereCoreDataTracker(
    std::shared_ptr<RurereThreadInspector> threadInspector,
    std::shared_ptr<RurereNSProcessInfoWrapper> processInfoWrapper,
    RurereCoreDataTrackerEnvironment environment)
    : threadInspector_(std::move(threadInspector)),
      processInfoWrapper_(std::move(processInfoWrapper)),
      environment_(std::move(environment)) {}

// An injected scopeSpan takes precedence over the SDK's current span. A null result means nothing
// is traced, so callers must test it before each use.
std::shared_ptr<RurereSpan> RurereCoreDataTracker::startChild(
    const std::string& operation, const std::string& description) const {
  const auto current = environment_.scopeSpan ? environment_.scopeSpan() : RurereSDK::span();
  if (!current) return nullptr;
  auto span = current->startChildWithOperation(operation, description);
  if (span) span->setOrigin(kOrigin);
  return span;
}

ds::FetchResult RurereCoreDataTracker::managedObjectContextExecuteFetchRequest(
    ds::ManagedObjectContext& context, const ds::FetchRequest& request, std::string* error,
    const FetchMethod& originalImp) const {
  // Started before the original call so that the span's duration covers the fetch. The description
  // is built even when no span results.
  const auto span = startChild("db.sql.query", descriptionFromRequest(request));
  if (span) {
    RURERE_LOG_DEBUG("RurereCoreDataTracker automatically started a new span with description: " +
                     span->spanDescription().value_or("") + ", operation: " + span->operation());
  }
  auto result = originalImp(request, error);
  if (span) {
    addExtraInfoToSpan(span, context);
    // A failed fetch reports 0, as does a successful one that finds nothing; only the status tells
    // them apart.
    span->setDataValue("read_count",
                       platform::Value(static_cast<std::uint64_t>(result ? result->size() : 0)));
    span->finishWithStatus(result ? RurereSpanStatus::ok : RurereSpanStatus::internalError);
    RURERE_LOG_DEBUG(
        std::string("RurereCoreDataTracker automatically finished span with status: ") +
        statusText(result.has_value()));
  }
  return result;
}

bool RurereCoreDataTracker::managedObjectContextSave(ds::ManagedObjectContext& context,
                                                     std::string* error,
                                                     const SaveMethod& originalImp) const {
  std::shared_ptr<RurereSpan> span;
  // A save without pending changes gets no span and logs no error, but still reaches originalImp
  // below.
  if (context.hasChanges()) {
    // Taken before originalImp runs, so the counts describe what is about to be saved rather than
    // the context's state afterwards.
    const auto operations = groupEntitiesOperations(context);
    span = startChild("db.sql.transaction", descriptionForOperations(operations, context));
    if (span) {
      RURERE_LOG_DEBUG("RurereCoreDataTracker automatically started a new span with description: " +
                       span->spanDescription().value_or("") + ", operation: " + span->operation());
      span->setDataValue("operations", platform::Value(operations));
    } else {
      RURERE_LOG_ERROR("managedObjectContext:save:originalImp: saveSpan is nil");
    }
  }
  const bool result = originalImp(error);
  if (span) {
    // The extra data has to be set before the span is finished.
    addExtraInfoToSpan(span, context);
    span->finishWithStatus(result ? RurereSpanStatus::ok : RurereSpanStatus::internalError);
    RURERE_LOG_DEBUG(
        std::string("RurereCoreDataTracker automatically finished span with status: ") +
        statusText(result));
  }
  return result;
}

RurereFetchRequest RurereCoreDataTracker::describableRequest(const ds::FetchRequest& request) {
  RurereFetchRequest out;
  out.entityName = request.entityName;
  if (request.predicate) out.predicate = describable(*request.predicate);
  for (const auto& descriptor : request.sortDescriptors) {
    out.sortDescriptors.push_back({descriptor.key, descriptor.ascending});
  }
  return out;
}

std::string RurereCoreDataTracker::descriptionFromRequest(const ds::FetchRequest& request) const {
  return RurereDataStoreDescriptions::descriptionFromRequest(describableRequest(request));
}

std::string RurereCoreDataTracker::sortDescription(
    const std::vector<ds::SortDescriptor>& descriptors) {
  std::vector<RurereSortDescriptor> describable;
  for (const auto& descriptor : descriptors) {
    describable.push_back({descriptor.key, descriptor.ascending});
  }
  return RurereDataStoreDescriptions::sortDescription(describable);
}

// Operations without objects are left out entirely, so descriptionForOperations can treat a
// missing entry as nothing to report. Two inserted Person objects and one deleted Car give
// INSERTED: {Person: 2} and DELETED: {Car: 1}.
platform::ValueDictionary RurereCoreDataTracker::groupEntitiesOperations(
    const ds::ManagedObjectContext& context) {
  platform::ValueDictionary operations;
  const auto add = [&](const char* operation, const auto& objects) {
    if (!objects.empty()) operations.set(operation, platform::Value(countEntities(objects)));
  };
  add("INSERTED", context.insertedObjects());
  add("UPDATED", context.updatedObjects());
  add("DELETED", context.deletedObjects());
  return operations;
}

platform::ValueDictionary RurereCoreDataTracker::countEntities(
    const std::vector<std::shared_ptr<ds::ManagedObject>>& objects) {
  platform::ValueDictionary counts;
  for (const auto& object : objects) {
    const auto& entityName = object->entity().name();
    // An entity without a name is counted under the object's class name, so its objects don't all
    // collapse into one empty key.
    const std::string name = entityName.empty() ? object->objectClass().name() : entityName;
    auto* count = counts.find(name);
    // A name seen before has its count raised in place; a new name starts at 1. Person, Car,
    // Person therefore ends as Person 2, Car 1.
    if (count) {
      *count = platform::Value(count->intValue().value_or(0) + 1);
    } else {
      counts.set(name, platform::Value(std::int64_t{1}));
    }
  }
  return counts;
}

std::string RurereCoreDataTracker::descriptionForOperations(
    const platform::ValueDictionary& operations, const ds::ManagedObjectContext& context) {
  std::vector<std::string> parts;
  // One entity is named with its count, while several are reduced to a total. INSERTED {Person: 2}
  // gives "INSERTED 2 'Person'", and UPDATED {Person: 1, Car: 1} gives "UPDATED 2 items". The
  // total comes from the context rather than from the counts, so operations must have been grouped
  // from the same context with no change in between.
  const auto describe = [&](const char* operation, std::size_t total) {
    const auto* entry = operations.find(operation);
    const auto* entities = entry ? entry->dictionaryValue() : nullptr;
    if (!entities || entities->empty()) return;
    if (entities->size() == 1) {
      const auto& [name, count] = entities->entryAt(0);
      parts.push_back(std::string(operation) + " " + std::to_string(count.intValue().value_or(0)) +
                      " '" + (name.string() ? *name.string() : std::string()) + "'");
    } else {
      parts.push_back(std::string(operation) + " " + std::to_string(total) + " items");
    }
  };
  describe("INSERTED", context.insertedObjects().size());
  describe("UPDATED", context.updatedObjects().size());
  describe("DELETED", context.deletedObjects().size());
  return detail::join(parts, ", ");
}

// Must run on the thread that made the fetch or save, because both the main-thread flag and the
// stack are taken from the current thread.
void RurereCoreDataTracker::addExtraInfoToSpan(const std::shared_ptr<RurereSpan>& span,
                                               const ds::ManagedObjectContext& context) const {
  const bool isMain = platform::dispatch::mainqueue::isMainThread();
  span->setDataValue("blocked_main_thread", platform::Value(isMain));
  std::vector<std::string> systems;
  std::vector<std::string> names;
  for (const auto& store : context.persistentStores()) {
    systems.push_back(store.type);
    // A store without a path still adds an entry, which keeps db.name and db.system aligned: the
    // nth name belongs to the nth type.
    names.push_back(store.path.value_or("(null)"));
  }
  span->setDataValue("db.system", platform::Value(detail::join(systems, ";")));
  span->setDataValue("db.name", platform::Value(detail::join(names, ";")));
  // The stack is captured only for calls that blocked the main thread, and only when an inspector
  // was supplied.
  if (!isMain || !threadInspector_) return;
  const auto stacktrace = threadInspector_->stacktraceForCurrentThreadAsyncUnsafe();
  if (stacktrace) span->setFrames(stacktrace->frames);
}

}  // namespace rurere
