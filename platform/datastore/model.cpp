/*
 * Names are checked while a model is built, and values are matched against attribute types when
 * they are set. Lookups scan linearly and return pointers into the model's own vectors. Adding an
 * entity may reallocate that storage and leave earlier Entity pointers dangling, so the model has
 * to be filled before pointers are kept.
 */
#include "platform/datastore/model.h"

#include <stdexcept>

namespace platform::datastore {

namespace {

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool isValidIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  // The loop below also admits digits, so the first character needs its own test: "a1" passes,
  // "1a" does not.
  if (!isAsciiLetter(name[0]) && name[0] != '_') return false;
  for (const char c : name) {
    if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

Entity::Entity(std::string name, std::vector<Attribute> attributes)
    : name_(std::move(name)), attributes_(std::move(attributes)) {
  // The parameters have been moved from by now, so the checks read the members.
  if (!isValidIdentifier(name_)) throw std::invalid_argument("bad entity name");
  for (std::size_t i = 0; i < attributes_.size(); ++i) {
    const auto& attributeName = attributes_[i].name;
    if (!isValidIdentifier(attributeName)) throw std::invalid_argument("bad attribute name");
    // The row id lives in its own column.
    if (attributeName == "_rowid") throw std::invalid_argument("reserved attribute name");
    // Comparing with earlier attributes only still covers each pair once.
    for (std::size_t j = 0; j < i; ++j) {
      if (attributes_[j].name == attributeName) {
        throw std::invalid_argument("repeated attribute name");
      }
    }
  }
}

const Attribute* Entity::attribute(std::string_view name) const {
  for (const auto& attribute : attributes_) {
    if (attribute.name == name) return &attribute;
  }
  return nullptr;
}

bool Entity::accepts(const Attribute& attribute, const AttributeValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return true;
  switch (attribute.type) {
    case AttributeType::integer:
      return std::holds_alternative<std::int64_t>(value);
    case AttributeType::real:
      // An integer fits a real attribute; ManagedObject::setValue then stores it as a double.
      return std::holds_alternative<double>(value) || std::holds_alternative<std::int64_t>(value);
    case AttributeType::text:
      return std::holds_alternative<std::string>(value);
  }
  return false;
}

void Model::addEntity(Entity entity) {
  // The parameter hides the method of the same name, hence this->.
  if (this->entity(entity.name())) throw std::invalid_argument("repeated entity name");
  entities_.push_back(std::move(entity));
}

const Entity* Model::entity(std::string_view name) const {
  for (const auto& entity : entities_) {
    if (entity.name() == name) return &entity;
  }
  return nullptr;
}

}  // namespace platform::datastore
