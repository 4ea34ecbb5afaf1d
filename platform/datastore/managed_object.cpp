/*
 * Attribute values sit in a vector parallel to the entity's attribute list, so a name is found by
 * a linear scan whose index serves both. A write is type-checked, stored and then reported to the
 * context. The entity is held by bare pointer and must outlive the object.
 */
#include "platform/datastore/managed_object.h"

#include "platform/datastore/context.h"
#include "platform/runtime/runtime.h"

namespace platform::datastore {

runtime::Class& ManagedObject::managedObjectClass() {
  static runtime::Class& cls = runtime::registerClass("ManagedObject");
  return cls;
}

ManagedObject::ManagedObject(const Entity& entity, ManagedObjectContext* context)
    : runtime::Object(managedObjectClass()),
      entity_(&entity),
      context_(context),
      values_(entity.attributes().size()) {}

AttributeValue ManagedObject::value(std::string_view key) const {
  const auto& attributes = entity_->attributes();
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (attributes[i].name == key) return values_[i];
  }
  return std::monostate{};
}

bool ManagedObject::setValue(std::string_view key, AttributeValue value) {
  const auto& attributes = entity_->attributes();
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (attributes[i].name != key) continue;
    if (!Entity::accepts(attributes[i], value)) return false;
    // A real column keeps integers as reals, so they compare and sort alike.
    if (attributes[i].type == AttributeType::real) {
      if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        value = static_cast<double>(*integer);
      }
    }
    values_[i] = std::move(value);
    // Row id 0 marks an object not saved yet; it is not reported, nor is a deleted one.
    // shared_from_this() throws std::bad_weak_ptr unless a shared_ptr owns the object.
    if (context_ && rowId_ != 0 && !deleted_) context_->objectDidChange(shared_from_this());
    return true;
  }
  return false;
}

}  // namespace platform::datastore
