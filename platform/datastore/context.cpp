/*
 * Keeps the objects of a model in SQLite, one table per entity, and tracks what changed in memory
 * since the last save. Inserted, updated and deleted objects wait in three lists, an object in at
 * most one of them; a save writes the lists in one transaction and empties them only after the
 * commit. A fetch becomes one SELECT with bound values, and a table of weak references maps a row
 * whose object is still alive to that same object. Fetch and save go through runtime selectors,
 * whose implementations registered here call performFetch and performSave.
 */
#include "platform/datastore/context.h"

#include <algorithm>
#include <functional>

#include "platform/runtime/runtime.h"

namespace platform::datastore {

namespace {

using runtime::Implementation;
using runtime::Object;

constexpr const char* kRowIdColumn = "\"_rowid\"";

const char* columnType(AttributeType type) {
  switch (type) {
    case AttributeType::integer:
      return "INTEGER";
    case AttributeType::real:
      return "REAL";
    case AttributeType::text:
      return "TEXT";
  }
  return "";
}

template <class T>
bool containsObject(const std::vector<std::shared_ptr<T>>& objects, const T* object) {
  return std::any_of(objects.begin(), objects.end(),
                     [&](const auto& candidate) { return candidate.get() == object; });
}

template <class T>
void removeObject(std::vector<std::shared_ptr<T>>& objects, const T* object) {
  std::erase_if(objects, [&](const auto& candidate) { return candidate.get() == object; });
}

std::shared_ptr<ManagedObjectContext> openConnection(std::shared_ptr<const Model> model,
                                                     const std::string& filename,
                                                     std::optional<std::string> path,
                                                     std::string* error) {
  if (!model) {
    setError(error, "no model");
    return nullptr;
  }
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not
  // use one context at the same time.
  const int rc =
      sqlite3_open_v2(filename.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite may hand back a handle even when opening fails, and that handle still has to be closed,
  // so it gets its owner before rc is looked at.
  Connection connection(raw);
  if (rc != SQLITE_OK) {
    setError(error, raw ? sqlite3_errmsg(raw) : "cannot open the store");
    return nullptr;
  }
  // Other connections to the same file may hold the write lock for a while.
  sqlite3_busy_timeout(raw, 5000);
  for (const auto& entity : model->entities()) {
    // An INTEGER PRIMARY KEY column is an alias of SQLite's rowid, which is why
    // sqlite3_last_insert_rowid in writeChanges yields the value of this column.
    std::string sql = "CREATE TABLE IF NOT EXISTS " + quoted(entity.name()) + " (" + kRowIdColumn +
                      " INTEGER PRIMARY KEY";
    for (const auto& attribute : entity.attributes()) {
      sql += ", " + quoted(attribute.name) + " " + columnType(attribute.type);
    }
    sql += ")";
    if (!execute(raw, sql, error)) return nullptr;
  }
  return std::make_shared<ManagedObjectContext>(std::move(model), std::move(connection),
                                                std::move(path));
}

}  // namespace

// The local static registers the class and its two methods once, on the first call. Each
// implementation casts the plain Object down, which holds only for contexts. The request pointer
// is dereferenced unchecked, so a direct send of kFetchSelector must not pass null.
runtime::Class& ManagedObjectContext::contextClass() {
  static runtime::Class& cls = []() -> runtime::Class& {
    auto& registered = runtime::registerClass("ManagedObjectContext");
    registered.addMethod(kFetchSelector,
                         Implementation::make<FetchResult, const FetchRequest*, std::string*>(
                             std::function<FetchResult(Object&, const FetchRequest*, std::string*)>(
                                 [](Object& self, const FetchRequest* request, std::string* error) {
                                   return static_cast<ManagedObjectContext&>(self).performFetch(
                                       *request, error);
                                 })));
    registered.addMethod(
        kSaveSelector,
        Implementation::make<bool, std::string*>(
            std::function<bool(Object&, std::string*)>([](Object& self, std::string* error) {
              return static_cast<ManagedObjectContext&>(self).performSave(error);
            })));
    return registered;
  }();
  return cls;
}

std::shared_ptr<ManagedObjectContext> ManagedObjectContext::open(std::shared_ptr<const Model> model,
                                                                 const std::string& path,
                                                                 std::string* error) {
  return openConnection(std::move(model), path, path, error);
}

std::shared_ptr<ManagedObjectContext> ManagedObjectContext::openInMemory(
    std::shared_ptr<const Model> model, std::string* error) {
  return openConnection(std::move(model), ":memory:", std::nullopt, error);
}

ManagedObjectContext::ManagedObjectContext(std::shared_ptr<const Model> model,
                                           Connection connection, std::optional<std::string> path)
    : runtime::Object(contextClass()),
      model_(std::move(model)),
      connection_(std::move(connection)),
      path_(std::move(path)) {}

ManagedObjectContext::~ManagedObjectContext() {
  // Objects may outlive the context; they must not report to it any more.
  for (auto& [key, weak] : registered_) {
    if (const auto object = weak.lock()) object->context_ = nullptr;
  }
  // A new object enters registered_ only when a save gives it a row id, so unsaved inserts are
  // reached through the pending lists alone.
  for (auto* pending : {&inserted_, &updated_, &deleted_}) {
    for (const auto& object : *pending) object->context_ = nullptr;
  }
}

std::vector<PersistentStoreDescription> ManagedObjectContext::persistentStores() const {
  return {PersistentStoreDescription{path_ ? "SQLite" : "InMemory", path_}};
}

std::shared_ptr<ManagedObject> ManagedObjectContext::insertNewObject(std::string_view entityName) {
  const auto* entity = model_->entity(entityName);
  if (!entity) return nullptr;
  auto object = std::make_shared<ManagedObject>(*entity, this);
  // The list keeps the object alive until the next successful save, which also gives it its row
  // id.
  inserted_.push_back(object);
  return object;
}

void ManagedObjectContext::deleteObject(const std::shared_ptr<ManagedObject>& object) {
  if (!object || object->context_ != this || object->deleted_) return;
  // An object not yet saved has no row to delete, so it is dropped and detached, and a save writes
  // nothing for it.
  if (containsObject(inserted_, object.get())) {
    removeObject(inserted_, object.get());
    object->context_ = nullptr;
    return;
  }
  if (containsObject(deleted_, object.get())) return;
  removeObject(updated_, object.get());
  deleted_.push_back(object);
}

// Queues an object for an UPDATE at its first change. A pending insert needs no entry, since the
// save reads its values when it writes the row; a pending delete needs none, since its row goes
// away.
void ManagedObjectContext::objectDidChange(const std::shared_ptr<ManagedObject>& object) {
  if (containsObject(inserted_, object.get()) || containsObject(updated_, object.get()) ||
      containsObject(deleted_, object.get())) {
    return;
  }
  updated_.push_back(object);
}

bool ManagedObjectContext::hasChanges() const {
  return !inserted_.empty() || !updated_.empty() || !deleted_.empty();
}

FetchResult ManagedObjectContext::executeFetchRequest(const FetchRequest& request,
                                                      std::string* error) {
  return runtime::send<FetchResult, const FetchRequest*, std::string*>(*this, kFetchSelector,
                                                                       &request, error);
}

bool ManagedObjectContext::save(std::string* error) {
  return runtime::send<bool, std::string*>(*this, kSaveSelector, error);
}

// Appends one condition to sql and its values to parameters. Binding goes by position, so the
// values must be pushed in the order of their ? marks.
bool ManagedObjectContext::compileComparison(const Entity& entity,
                                             const ComparisonPredicate& comparison,
                                             std::string& sql,
                                             std::vector<AttributeValue>& parameters,
                                             std::string* error) const {
  if (!entity.attribute(comparison.key)) {
    setError(error, "unknown attribute \"" + comparison.key + "\" of " + entity.name());
    return false;
  }
  const std::string column = quoted(comparison.key);
  const auto& values = comparison.values;
  const auto needValues = [&](std::size_t count) {
    if (values.size() == count) return true;
    setError(error, "wrong number of values for \"" + comparison.key + "\"");
    return false;
  };
  const auto needText = [&] {
    if (!needValues(1)) return false;
    if (std::holds_alternative<std::string>(values[0])) return true;
    setError(error, "text comparison of \"" + comparison.key + "\" needs a text value");
    return false;
  };
  const auto simple = [&](const char* op) {
    if (!needValues(1)) return false;
    sql += "(" + column + " " + op + " ?)";
    parameters.push_back(values[0]);
    return true;
  };
  switch (comparison.op) {
    case ComparisonOperator::lessThan:
      return simple("<");
    case ComparisonOperator::lessThanOrEqual:
      return simple("<=");
    case ComparisonOperator::greaterThan:
      return simple(">");
    case ComparisonOperator::greaterThanOrEqual:
      return simple(">=");
    // IS and IS NOT also compare with null.
    case ComparisonOperator::equal:
      return simple("IS");
    case ComparisonOperator::notEqual:
      // A null column passes here for a non-null value; with <> the result would be null and the
      // row would drop out.
      return simple("IS NOT");
    case ComparisonOperator::beginsWith:
      if (!needText()) return false;
      // SQLite counts the prefix length itself, so the value is bound twice. For the prefix "ab"
      // and the column "abc", substr(column, 1, 2) is "ab", a match. Unlike LIKE, this gives % and
      // _ no special meaning.
      sql += "(substr(" + column + ", 1, length(?)) = ?)";
      parameters.insert(parameters.end(), {values[0], values[0]});
      return true;
    case ComparisonOperator::endsWith:
      if (!needText()) return false;
      // A negative start counts from the end: for the suffix "bc" and the column "abc",
      // substr(column, -2) is "bc". An empty suffix would make the start 0 and return the whole
      // text, so length 0 is accepted separately; the null test keeps that branch from accepting a
      // null column.
      sql += "(" + column + " IS NOT NULL AND (length(?) = 0 OR substr(" + column +
             ", -length(?)) = ?))";
      parameters.insert(parameters.end(), {values[0], values[0], values[0]});
      return true;
    case ComparisonOperator::contains:
      if (!needText()) return false;
      sql += "(instr(" + column + ", ?) > 0)";
      parameters.push_back(values[0]);
      return true;
    case ComparisonOperator::between:
      if (!needValues(2)) return false;
      sql += "(" + column + " BETWEEN ? AND ?)";
      parameters.insert(parameters.end(), {values[0], values[1]});
      return true;
    case ComparisonOperator::in: {
      if (values.empty()) {
        sql += "(0)";
        return true;
      }
      sql += "(" + column + " IN (";
      for (std::size_t i = 0; i < values.size(); ++i) {
        sql += i == 0 ? "?" : ", ?";
        parameters.push_back(values[i]);
      }
      sql += "))";
      return true;
    }
    default:
      setError(error, "unsupported comparison operator " +
                          std::to_string(static_cast<int>(comparison.op)));
      return false;
  }
}

// Walks the predicate tree by recursion, handing leaves to compileComparison. Parts are visited
// left to right, so parameters stay in the order of the ? marks. After false, sql and parameters
// may be half filled, and performFetch gives up the request.
bool ManagedObjectContext::compilePredicate(const Entity& entity, const Predicate& predicate,
                                            std::string& sql,
                                            std::vector<AttributeValue>& parameters,
                                            std::string* error) const {
  if (const auto* comparison = std::get_if<ComparisonPredicate>(&predicate.value)) {
    return compileComparison(entity, *comparison, sql, parameters, error);
  }
  const auto& compound = std::get<CompoundPredicate>(predicate.value);
  const bool isOr = compound.type == CompoundType::orType;
  if (compound.type != CompoundType::andType && !isOr && compound.type != CompoundType::notType) {
    setError(error, "unknown compound predicate type");
    return false;
  }
  std::string joined;
  if (compound.subpredicates.empty()) {
    // The empty conjunction holds, the empty disjunction does not.
    joined = isOr ? "0" : "1";
  }
  for (std::size_t i = 0; i < compound.subpredicates.size(); ++i) {
    if (i > 0) joined += isOr ? " OR " : " AND ";
    if (!compilePredicate(entity, compound.subpredicates[i], joined, parameters, error)) {
      return false;
    }
  }
  // A NOT joins its parts with AND before negating: a and b give (NOT (a AND b)). With no parts it
  // negates 1 and holds for no row.
  sql += (compound.type == CompoundType::notType ? "(NOT (" : "((") + joined + "))";
  return true;
}

FetchResult ManagedObjectContext::performFetch(const FetchRequest& request, std::string* error) {
  const auto* entity = model_->entity(request.entityName);
  if (!entity) {
    setError(error, "unknown entity \"" + request.entityName + "\"");
    return std::nullopt;
  }
  std::string sql = std::string("SELECT ") + kRowIdColumn;
  for (const auto& attribute : entity->attributes()) sql += ", " + quoted(attribute.name);
  sql += " FROM " + quoted(entity->name());
  std::vector<AttributeValue> parameters;
  if (request.predicate) {
    sql += " WHERE ";
    if (!compilePredicate(*entity, *request.predicate, sql, parameters, error)) {
      return std::nullopt;
    }
  }
  for (std::size_t i = 0; i < request.sortDescriptors.size(); ++i) {
    const auto& descriptor = request.sortDescriptors[i];
    // A column name is part of the SQL text and cannot be bound like a value, so it must first
    // prove to be an attribute of the entity.
    if (!entity->attribute(descriptor.key)) {
      setError(error, "unknown sort key \"" + descriptor.key + "\" of " + entity->name());
      return std::nullopt;
    }
    sql += (i == 0 ? " ORDER BY " : ", ") + quoted(descriptor.key) +
           (descriptor.ascending ? " ASC" : " DESC");
  }
  // A stable order among equal keys.
  sql += request.sortDescriptors.empty() ? std::string(" ORDER BY ") + kRowIdColumn
                                         : std::string(", ") + kRowIdColumn;
  // A limit of 0 means no limit. The cap at INT64_MAX keeps the cast from turning a huge limit
  // negative, which SQLite would take as no limit.
  if (request.fetchLimit > 0) {
    sql += " LIMIT ?";
    parameters.emplace_back(static_cast<std::int64_t>(
        std::min<std::size_t>(request.fetchLimit, static_cast<std::size_t>(INT64_MAX))));
  }

  Statement statement(connection_.get(), sql);
  if (!statement.ok() || !statement.bindAll(parameters)) {
    setError(error, sqlite3_errmsg(connection_.get()));
    return std::nullopt;
  }
  std::vector<std::shared_ptr<ManagedObject>> objects;
  const auto attributeCount = entity->attributes().size();
  for (;;) {
    const int rc = statement.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      setError(error, sqlite3_errmsg(connection_.get()));
      return std::nullopt;
    }
    const auto rowId = statement.columnInt(0);
    const auto key = std::make_pair(entity->name(), rowId);
    // Row ids are unique only within a table, hence the entity name in the key. count comes first
    // because operator[] would add an empty entry for an unknown row.
    auto known = registered_.count(key) ? registered_[key].lock() : nullptr;
    if (known) {
      // The known object keeps its values in memory; the row's columns are not copied over them,
      // so unsaved changes survive a fetch.
      if (!known->deleted_ && !containsObject(deleted_, known.get())) objects.push_back(known);
      continue;
    }
    auto object = std::make_shared<ManagedObject>(*entity, this);
    object->rowId_ = rowId;
    for (std::size_t i = 0; i < attributeCount; ++i) {
      // Column 0 is the row id, so attribute 0 comes from column 1. This relies on the SELECT
      // listing attributes in the entity's order.
      object->values_[i] = statement.column(static_cast<int>(i) + 1);
    }
    registerObject(object);
    objects.push_back(std::move(object));
  }
  return objects;
}

void ManagedObjectContext::registerObject(const std::shared_ptr<ManagedObject>& object) {
  // Drop entries of objects that are gone, so the table does not only grow;
  // sweeping only when it has doubled keeps a large fetch linear.
  if (registered_.size() >= sweepThreshold_) {
    std::erase_if(registered_, [](const auto& entry) { return entry.second.expired(); });
    // With 50 entries left, the next sweep waits for 100; with 20 left, for the minimum of 64.
    sweepThreshold_ = std::max<std::size_t>(64, registered_.size() * 2);
  }
  registered_[{object->entity().name(), object->rowId_}] = object;
}

// Runs inside the transaction of performSave and leaves the objects untouched: new row ids go to
// insertedRowIds, because the commit can still fail.
bool ManagedObjectContext::writeChanges(std::string* error,
                                        std::vector<std::int64_t>& insertedRowIds) {
  auto* db = connection_.get();
  const auto run = [&](const std::string& sql, const std::vector<AttributeValue>& parameters) {
    Statement statement(db, sql);
    if (!statement.ok() || !statement.bindAll(parameters) || statement.step() != SQLITE_DONE) {
      setError(error, sqlite3_errmsg(db));
      return false;
    }
    return true;
  };
  // Inserts come before deletes, so a new row cannot receive the id of a row this save is still to
  // remove.
  for (const auto& object : inserted_) {
    const auto& entity = object->entity();
    std::string sql = "INSERT INTO " + quoted(entity.name());
    if (entity.attributes().empty()) {
      sql += " DEFAULT VALUES";
    } else {
      std::string columns;
      std::string marks;
      for (const auto& attribute : entity.attributes()) {
        columns += (columns.empty() ? "" : ", ") + quoted(attribute.name);
        marks += marks.empty() ? "?" : ", ?";
      }
      sql += " (" + columns + ") VALUES (" + marks + ")";
    }
    if (!run(sql, object->values_)) return false;
    insertedRowIds.push_back(sqlite3_last_insert_rowid(db));
  }
  for (const auto& object : updated_) {
    const auto& entity = object->entity();
    if (entity.attributes().empty()) continue;
    std::string assignments;
    for (const auto& attribute : entity.attributes()) {
      assignments += (assignments.empty() ? "" : ", ") + quoted(attribute.name) + " = ?";
    }
    // Writes the full set of attributes, with the row id last to match the ? of the WHERE clause.
    auto parameters = object->values_;
    parameters.emplace_back(object->rowId_);
    if (!run("UPDATE " + quoted(entity.name()) + " SET " + assignments + " WHERE " + kRowIdColumn +
                 " = ?",
             parameters)) {
      return false;
    }
  }
  for (const auto& object : deleted_) {
    if (!run("DELETE FROM " + quoted(object->entity().name()) + " WHERE " + kRowIdColumn + " = ?",
             {AttributeValue(object->rowId_)})) {
      return false;
    }
  }
  return true;
}

// The store is written and committed first; only then do the objects and lists change. A failed
// save can therefore be tried again with the same pending changes.
bool ManagedObjectContext::performSave(std::string* error) {
  if (!hasChanges()) return true;
  auto* db = connection_.get();
  // IMMEDIATE takes the write lock at once, so a wait for another connection, up to the 5000 ms
  // busy timeout, happens before the first write.
  if (!execute(db, "BEGIN IMMEDIATE", error)) return false;
  std::vector<std::int64_t> insertedRowIds;
  if (!writeChanges(error, insertedRowIds) || !execute(db, "COMMIT", error)) {
    // Nothing of a failed save stays in the store; the changes stay pending.
    execute(db, "ROLLBACK", nullptr);
    return false;
  }
  for (std::size_t i = 0; i < inserted_.size(); ++i) {
    // writeChanges appends one id per insert in list order, so index i fits both lists. The id
    // must be set before registerObject, which uses it in the key.
    inserted_[i]->rowId_ = insertedRowIds[i];
    registerObject(inserted_[i]);
  }
  for (const auto& object : deleted_) {
    object->deleted_ = true;
    // SQLite can give a deleted row's id to a later row. An entry left here could lead a fetch
    // from that new row to the deleted object, and the row would be skipped.
    registered_.erase({object->entity().name(), object->rowId_});
  }
  inserted_.clear();
  updated_.clear();
  deleted_.clear();
  return true;
}

}  // namespace platform::datastore
