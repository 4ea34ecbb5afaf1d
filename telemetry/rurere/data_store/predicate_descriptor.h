// The query shapes of an object-graph data store, and their SQL-like text
// for span descriptions: SELECT 'Entity' WHERE <predicate> SORT BY <keys>.
// Compared values never appear in the text; each becomes "%@".
//
// RurerePredicate and RurereExpression are plain immutable values; the
// descriptor has no state and may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rurere {

struct RurerePredicate;

// An expression of a comparison. Kinds keep the store's numeric values.
struct RurereExpression {
  enum class Type : int {
    constantValue = 0,
    keyPath = 3,
    aggregate = 14,
    conditional = 20,
  };
  Type type = Type::keyPath;
  // The key path (for keyPath) or the expression's own text (other kinds).
  std::string text;
  // The elements of an aggregate whose collection is an array; absent when
  // the aggregate's collection is something else.
  std::optional<std::vector<RurereExpression>> collection;
  // conditional: the predicate and the true and false expressions.
  std::shared_ptr<const RurerePredicate> predicate;
  std::shared_ptr<const RurereExpression> trueExpression;
  std::shared_ptr<const RurereExpression> falseExpression;

  static RurereExpression key(std::string path) { return {Type::keyPath, std::move(path)}; }
  static RurereExpression constant() { return {Type::constantValue, {}}; }
};

struct RurereCompoundPredicate {
  // 0 not, 1 and, 2 or.
  int type = 1;
  std::vector<RurerePredicate> subpredicates;
};

struct RurereComparisonPredicate {
  RurereExpression left;
  // The store's comparison-operator values (0 "<" ... 100 "BETWEEN").
  int operatorType = 4;
  RurereExpression right;
};

// A predicate evaluated some other way (a block, a custom class).
struct RurereOtherPredicate {};

struct RurerePredicate {
  std::variant<RurereCompoundPredicate, RurereComparisonPredicate, RurereExpression,
               RurereOtherPredicate>
      value;
};

struct RurereSortDescriptor {
  std::string key;
  bool ascending = true;
};

struct RurereFetchRequest {
  std::string entityName;
  std::optional<RurerePredicate> predicate;
  std::vector<RurereSortDescriptor> sortDescriptors;
};

class RurerePredicateDescriptor final {
 public:
  std::string predicateDescription(const RurerePredicate& predicate) const;
  std::string compoundPredicateDescription(const RurereCompoundPredicate& predicate) const;
  std::string comparisonPredicateDescription(const RurereComparisonPredicate& predicate) const;
  std::string expressionDescription(const RurereExpression& expression) const;
  static std::string compoundPredicateTypeDescription(int type);
  // Empty for an operator without text.
  static std::optional<std::string> predicateOperatorTypeDescription(int type);
};

// Texts of the data-store spans.
class RurereDataStoreDescriptions final {
 public:
  RurereDataStoreDescriptions() = delete;
  // SELECT 'E'[ WHERE <predicate>][ SORT BY <keys>]
  static std::string descriptionFromRequest(const RurereFetchRequest& request);
  static std::string sortDescription(const std::vector<RurereSortDescriptor>& descriptors);
  // Operation ("INSERTED", "UPDATED", "DELETED") to entity name to count;
  // "INSERTED 2 'Person', UPDATED 2 items".
  using Operations = std::map<std::string, std::map<std::string, std::int64_t>>;
  static std::string descriptionForOperations(const Operations& operations);
};

}  // namespace rurere
