// One object of an entity: its attribute values and, once saved, its row id.
// Objects are made by a context (insertNewObject or a fetch) and shared with
// the caller; a change of a saved object is reported to its context, which
// writes it at the next save. An object belongs to its context's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/datastore/model.h"
#include "platform/runtime/object.h"

namespace platform::datastore {

class ManagedObjectContext;

class ManagedObject final : public runtime::Object,
                            public std::enable_shared_from_this<ManagedObject> {
 public:
  static runtime::Class& managedObjectClass();

  ManagedObject(const Entity& entity, ManagedObjectContext* context);

  const Entity& entity() const { return *entity_; }
  // 0 until the object is saved.
  std::int64_t rowId() const { return rowId_; }
  bool isDeleted() const { return deleted_; }
  // The context the object belongs to; nullptr once the context is gone.
  ManagedObjectContext* managedObjectContext() const { return context_; }

  // Null for an unknown attribute.
  AttributeValue value(std::string_view key) const;
  // Refused (false) for an attribute the entity does not have or a value of
  // another type; the object is then unchanged.
  bool setValue(std::string_view key, AttributeValue value);
  const std::vector<AttributeValue>& values() const { return values_; }

 private:
  friend class ManagedObjectContext;
  const Entity* entity_;
  ManagedObjectContext* context_;
  std::int64_t rowId_ = 0;
  bool deleted_ = false;
  std::vector<AttributeValue> values_;
};

}  // namespace platform::datastore
