/*
 * Renders predicates, sort keys and change counts as short SQL-like text. Predicates are walked
 * recursively: compounds describe their parts, comparisons describe both operands, and expressions
 * may lead back into comparisons through a conditional. Constants turn into a placeholder along
 * the way, and shapes without a known text get a fixed marker instead of failing.
 */
#include "telemetry/rurere/data_store/predicate_descriptor.h"

#include <numeric>

#include "telemetry/rurere/core/internal_util.h"

namespace rurere {

std::string RurerePredicateDescriptor::predicateDescription(
    const RurerePredicate& predicate) const {
  if (const auto* compound = std::get_if<RurereCompoundPredicate>(&predicate.value)) {
    return compoundPredicateDescription(*compound);
  }
  if (const auto* comparison = std::get_if<RurereComparisonPredicate>(&predicate.value)) {
    return comparisonPredicateDescription(*comparison);
  }
  if (const auto* expression = std::get_if<RurereExpression>(&predicate.value)) {
    return expressionDescription(*expression);
  }
  return "<UNKNOWN PREDICATE>";
}

// Nested compounds are put in parentheses so that the grouping survives in flat text. An AND over
// (a == 1 OR b == 2) and c < 3 becomes "(a == %@ OR b == %@) AND c < %@".
std::string RurerePredicateDescriptor::compoundPredicateDescription(
    const RurereCompoundPredicate& predicate) const {
  std::vector<std::string> parts;
  for (const auto& sub : predicate.subpredicates) {
    auto text = predicateDescription(sub);
    if (std::holds_alternative<RurereCompoundPredicate>(sub.value)) text = "(" + text + ")";
    parts.push_back(std::move(text));
  }
  const auto typeText = compoundPredicateTypeDescription(predicate.type);
  // Serves NOT, which stands before its one operand: "NOT a == %@". NOT has no spaces of its own,
  // unlike the AND and OR texts, which are used as separators.
  if (parts.size() == 1) return typeText + " " + parts[0];
  return detail::join(parts, typeText);
}

std::string RurerePredicateDescriptor::comparisonPredicateDescription(
    const RurereComparisonPredicate& predicate) const {
  const auto op = predicateOperatorTypeDescription(predicate.operatorType);
  // An operator without text replaces the whole comparison, operands included.
  if (!op) return "<COMPARISON NOT SUPPORTED>";
  return expressionDescription(predicate.left) + " " + *op + " " +
         expressionDescription(predicate.right);
}

std::string RurerePredicateDescriptor::expressionDescription(
    const RurereExpression& expression) const {
  switch (expression.type) {
    case RurereExpression::Type::constantValue:
      return "%@";
    // An array of two constants gives "{%@, %@}", so the number of elements shows but not their
    // values.
    case RurereExpression::Type::aggregate: {
      if (!expression.collection) return "%@";
      std::vector<std::string> parts;
      for (const auto& element : *expression.collection) {
        parts.push_back(expressionDescription(element));
      }
      return "{" + detail::join(parts, ", ") + "}";
    }
    // Only a comparison is spelled out as the condition; a compound or missing predicate prints
    // the unknown marker. A missing branch prints as a constant would. An example is "TERNARY(a ==
    // %@,%@,b)".
    case RurereExpression::Type::conditional: {
      const auto* comparison =
          expression.predicate
              ? std::get_if<RurereComparisonPredicate>(&expression.predicate->value)
              : nullptr;
      const std::string condition = comparison ? comparisonPredicateDescription(*comparison)
                                               : std::string("<UNKNOWN PREDICATE>");
      const auto branch = [&](const std::shared_ptr<const RurereExpression>& e) {
        return e ? expressionDescription(*e) : std::string("%@");
      };
      return "TERNARY(" + condition + "," + branch(expression.trueExpression) + "," +
             branch(expression.falseExpression) + ")";
    }
    // Key paths end here, as does any kind without its own case, so text must hold something fit
    // to appear in a span.
    default:
      return expression.text;
  }
}

std::string RurerePredicateDescriptor::compoundPredicateTypeDescription(int type) {
  switch (type) {
    case 0:
      return "NOT";
    case 1:
      return " AND ";
    case 2:
      return " OR ";
    default:
      return ", ";
  }
}

// The numbers are the store's own and are not contiguous: after 10 come 99 and 100.
std::optional<std::string> RurerePredicateDescriptor::predicateOperatorTypeDescription(int type) {
  switch (type) {
    case 0:
      return "<";
    case 1:
      return "<=";
    case 2:
      return ">";
    case 3:
      return ">=";
    case 4:
      return "==";
    case 5:
      return "!=";
    case 6:
      return "MATCHES";
    case 7:
      return "LIKE";
    case 8:
      return "BEGINSWITH";
    case 9:
      return "ENDSWITH";
    case 10:
      return "IN";
    case 99:
      return "CONTAINS";
    case 100:
      return "BETWEEN";
    default:
      return std::nullopt;
  }
}

std::string RurereDataStoreDescriptions::descriptionFromRequest(const RurereFetchRequest& request) {
  std::string text = "SELECT '" + request.entityName + "'";
  if (request.predicate) {
    text += " WHERE " + RurerePredicateDescriptor().predicateDescription(*request.predicate);
  }
  if (!request.sortDescriptors.empty())
    text += " SORT BY " + sortDescription(request.sortDescriptors);
  return text;
}

// Ascending is the unmarked default: name ascending and age descending give "name, age
// DESCENDING".
std::string RurereDataStoreDescriptions::sortDescription(
    const std::vector<RurereSortDescriptor>& descriptors) {
  std::vector<std::string> parts;
  for (const auto& descriptor : descriptors) {
    parts.push_back(descriptor.key + (descriptor.ascending ? "" : " DESCENDING"));
  }
  return detail::join(parts, ", ");
}

std::string RurereDataStoreDescriptions::descriptionForOperations(const Operations& operations) {
  std::vector<std::string> parts;
  // The fixed list sets the output order; iterating the map itself would put DELETED first, since
  // its keys are sorted.
  for (const char* operation : {"INSERTED", "UPDATED", "DELETED"}) {
    const auto it = operations.find(operation);
    if (it == operations.end() || it->second.empty()) continue;
    const auto& entities = it->second;
    if (entities.size() == 1) {
      parts.push_back(std::string(operation) + " " + std::to_string(entities.begin()->second) +
                      " '" + entities.begin()->first + "'");
    } else {
      // The 64-bit start value makes the sum 64-bit too; a plain 0 would accumulate in int. Here
      // {Person: 3, Car: 2} under UPDATED gives "UPDATED 5 items".
      const auto total =
          std::accumulate(entities.begin(), entities.end(), std::int64_t{0},
                          [](std::int64_t sum, const auto& e) { return sum + e.second; });
      parts.push_back(std::string(operation) + " " + std::to_string(total) + " items");
    }
  }
  return detail::join(parts, ", ");
}

}  // namespace rurere
