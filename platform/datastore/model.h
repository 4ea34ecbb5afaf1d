// The entity model of a data store: entities by name, each with typed
// attributes. Names are plain identifiers (a letter or '_' followed by
// letters, digits or '_'), checked when added, so that every table and
// column name the store writes into SQL text comes from this model and never
// from outside input. A model is filled once, then shared read-only between
// contexts (any thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::datastore {

enum class AttributeType { integer, real, text };

// An attribute value: null, integer, real or text.
using AttributeValue = std::variant<std::monostate, std::int64_t, double, std::string>;

struct Attribute {
  std::string name;
  AttributeType type = AttributeType::text;
};

class Entity final {
 public:
  // Throws std::invalid_argument for a bad or repeated name, or the reserved
  // name of the row id column.
  Entity(std::string name, std::vector<Attribute> attributes);

  const std::string& name() const { return name_; }
  const std::vector<Attribute>& attributes() const { return attributes_; }
  // nullptr for a name the entity does not have.
  const Attribute* attribute(std::string_view name) const;
  // Whether the value may be stored in the attribute (null always may).
  static bool accepts(const Attribute& attribute, const AttributeValue& value);

 private:
  std::string name_;
  std::vector<Attribute> attributes_;
};

class Model final {
 public:
  // Throws std::invalid_argument for a repeated entity name.
  void addEntity(Entity entity);
  const Entity* entity(std::string_view name) const;
  const std::vector<Entity>& entities() const { return entities_; }

 private:
  std::vector<Entity> entities_;
};

// Whether a name may be used as an entity or attribute name.
bool isValidIdentifier(std::string_view name);

}  // namespace platform::datastore
