// What a fetch asks for: an entity, an optional predicate (a small tree of
// comparisons of an attribute with values), sort descriptors and a limit.
// Plain values; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/datastore/model.h"

namespace platform::datastore {

// Comparison operators, numbered as the store's query language numbers them.
enum class ComparisonOperator : int {
  lessThan = 0,
  lessThanOrEqual = 1,
  greaterThan = 2,
  greaterThanOrEqual = 3,
  equal = 4,
  notEqual = 5,
  matches = 6,  // not supported by this store: the fetch fails
  like = 7,     // not supported by this store: the fetch fails
  beginsWith = 8,
  endsWith = 9,
  in = 10,
  contains = 99,
  between = 100,
};

struct Predicate;

// `key` compared with `values`: one value, two for between, any number for in.
struct ComparisonPredicate {
  std::string key;
  ComparisonOperator op = ComparisonOperator::equal;
  std::vector<AttributeValue> values;
};

enum class CompoundType : int { notType = 0, andType = 1, orType = 2 };

// not: none of the subpredicates' conjunction; and / or of all of them.
struct CompoundPredicate {
  CompoundType type = CompoundType::andType;
  std::vector<Predicate> subpredicates;
};

struct Predicate {
  std::variant<ComparisonPredicate, CompoundPredicate> value;

  static Predicate compare(std::string key, ComparisonOperator op, AttributeValue value) {
    return {ComparisonPredicate{std::move(key), op, {std::move(value)}}};
  }
  static Predicate compound(CompoundType type, std::vector<Predicate> subpredicates) {
    return {CompoundPredicate{type, std::move(subpredicates)}};
  }
};

struct SortDescriptor {
  std::string key;
  bool ascending = true;
};

struct FetchRequest {
  std::string entityName;
  std::optional<Predicate> predicate;
  std::vector<SortDescriptor> sortDescriptors;
  std::size_t fetchLimit = 0;  // 0: no limit
};

}  // namespace platform::datastore
