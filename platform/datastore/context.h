// ManagedObjectContext: a working set of objects of one model over one
// SQLite store. New, changed and deleted objects are kept as pending changes
// until save() writes them in one transaction; executeFetchRequest() reads
// saved rows. Both run through hookable methods of the class registry
// ("executeFetchRequest:error:" and "save:" of "ManagedObjectContext"), so
// that instrumentation can wrap them.
//
// Every value reaches SQLite as a bound parameter; table and column names
// come only from the model, and a request naming an entity or attribute the
// model lacks fails before any SQL runs. Fetches see the saved store: a
// fetched object that the context already holds is returned as that same
// object (with its unsaved values), and objects pending deletion are left out.
//
// A context and its objects belong to one thread at a time; separate
// contexts (each with its own connection) may run on separate threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/datastore/fetch_request.h"
#include "platform/datastore/managed_object.h"
#include "platform/datastore/model.h"
#include "platform/datastore/sqlite_statement.h"
#include "platform/runtime/object.h"

namespace platform::datastore {

// The result of a fetch: the objects, or nullopt when it failed.
using FetchResult = std::optional<std::vector<std::shared_ptr<ManagedObject>>>;

struct PersistentStoreDescription {
  std::string type;                 // "SQLite" or "InMemory"
  std::optional<std::string> path;  // none for an in-memory store
};

class ManagedObjectContext final : public runtime::Object {
 public:
  static constexpr std::string_view kFetchSelector = "executeFetchRequest:error:";
  static constexpr std::string_view kSaveSelector = "save:";
  // The class, registered once with its two hookable methods.
  static runtime::Class& contextClass();

  // Opens (creating when missing) the SQLite file and the model's tables;
  // nullptr and the reason in *error when that fails.
  static std::shared_ptr<ManagedObjectContext> open(std::shared_ptr<const Model> model,
                                                    const std::string& path,
                                                    std::string* error = nullptr);
  // A store that lives in memory only, without a path.
  static std::shared_ptr<ManagedObjectContext> openInMemory(std::shared_ptr<const Model> model,
                                                            std::string* error = nullptr);
  ~ManagedObjectContext() override;

  const Model& model() const { return *model_; }
  std::vector<PersistentStoreDescription> persistentStores() const;

  // A new object, pending insertion; nullptr for an unknown entity.
  std::shared_ptr<ManagedObject> insertNewObject(std::string_view entityName);
  // Marks an object of this context for deletion at the next save (an object
  // not saved yet is simply dropped). Objects of other contexts are ignored.
  void deleteObject(const std::shared_ptr<ManagedObject>& object);

  bool hasChanges() const;
  std::vector<std::shared_ptr<ManagedObject>> insertedObjects() const { return inserted_; }
  std::vector<std::shared_ptr<ManagedObject>> updatedObjects() const { return updated_; }
  std::vector<std::shared_ptr<ManagedObject>> deletedObjects() const { return deleted_; }

  // Through the registry's current implementations.
  FetchResult executeFetchRequest(const FetchRequest& request, std::string* error = nullptr);
  bool save(std::string* error = nullptr);

  // The context's own implementations.
  FetchResult performFetch(const FetchRequest& request, std::string* error);
  bool performSave(std::string* error);

  ManagedObjectContext(std::shared_ptr<const Model> model, Connection connection,
                       std::optional<std::string> path);

 private:
  friend class ManagedObject;
  void objectDidChange(const std::shared_ptr<ManagedObject>& object);
  bool compilePredicate(const Entity& entity, const Predicate& predicate, std::string& sql,
                        std::vector<AttributeValue>& parameters, std::string* error) const;
  bool compileComparison(const Entity& entity, const ComparisonPredicate& comparison,
                         std::string& sql, std::vector<AttributeValue>& parameters,
                         std::string* error) const;
  bool writeChanges(std::string* error, std::vector<std::int64_t>& insertedRowIds);
  void registerObject(const std::shared_ptr<ManagedObject>& object);

  std::shared_ptr<const Model> model_;
  Connection connection_;
  std::optional<std::string> path_;
  std::vector<std::shared_ptr<ManagedObject>> inserted_;
  std::vector<std::shared_ptr<ManagedObject>> updated_;
  std::vector<std::shared_ptr<ManagedObject>> deleted_;
  // Objects the context has handed out, by entity and row id.
  std::map<std::pair<std::string, std::int64_t>, std::weak_ptr<ManagedObject>> registered_;
  std::size_t sweepThreshold_ = 64;
};

}  // namespace platform::datastore
