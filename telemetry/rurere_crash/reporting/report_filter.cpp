/*
 * Implements the report filters and the two ways of combining them. Simple filters build a new
 * list in a loop and call the completion before returning. The pipeline and the combine filter
 * instead start one inner filter at a time and go on from its completion, so their state lives in
 * the callbacks and no thread waits. A step that does not complete ends the run, and its output
 * and error go straight to the outer completion.
 */
#include "telemetry/rurere_crash/reporting/report_filter.h"

#include "telemetry/rurere_crash/recording/tools/json_codec.h"

namespace rurere {
namespace {

using platform::Value;

// Calling an empty std::function throws, so completions in this code go through this check.
void complete(const RurereCrashReportFilterCompletion& completion, RurereCrashReports reports,
              bool completed, std::optional<platform::Error> error) {
  if (completion) completion(std::move(reports), completed, std::move(error));
}

// Text for a value as the concatenation shows it.
std::string descriptionOf(const Value* value) {
  if (value == nullptr) return "(null)";
  if (const std::string* s = value->string()) return *s;
  return value->description();
}

// Replaces only the first "%@"; the + 2 skips its two characters. ", %@: " with "name" gives ",
// name: ", and a format without the mark is returned unchanged.
std::string replaceArgument(const std::string& format, const std::string& argument) {
  const std::size_t at = format.find("%@");
  if (at == std::string::npos) return format;
  return format.substr(0, at) + argument + format.substr(at + 2);
}

// "user/id" gives "id"; a path without a slash is its own last component, and one ending in a
// slash gives an empty text.
std::string lastPathComponent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs filters[index..] on `reports`, each on the previous output; the
// chain's state lives in the callbacks, so it survives filters that
// complete on other threads.
void runChain(std::shared_ptr<const std::vector<std::shared_ptr<RurereCrashReportFilter>>> filters,
              std::size_t index, RurereCrashReports reports,
              RurereCrashReportFilterCompletion completion) {
  // index must be within the list, so callers rule out an empty one beforehand. The shared list is
  // captured by the callback, which keeps the filters alive until the chain has ended.
  auto filter = (*filters)[index];
  // The lambda is mutable so that the completion can be moved on to the next step. That relies on
  // each filter calling its completion only once.
  filter->filterReports(std::move(reports), [filters, index, completion = std::move(completion)](
                                                RurereCrashReports out, bool completed,
                                                std::optional<platform::Error> error) mutable {
    if (!completed) {
      complete(completion, std::move(out), false, std::move(error));
      return;
    }
    // An error that comes with completed true is dropped between steps; only the last filter's
    // reaches the caller.
    if (index + 1 < filters->size()) {
      runChain(filters, index + 1, std::move(out), std::move(completion));
    } else {
      complete(completion, std::move(out), true, std::move(error));
    }
  });
}

// Shared by the callbacks of one combine run. Filters run strictly one after another, so outputs
// grows in filter order and outputs[j] belongs to keys[j]; no lock guards it.
struct CombineState {
  std::vector<std::shared_ptr<RurereCrashReportFilter>> filters;
  std::vector<std::string> keys;
  RurereCrashReports input;
  std::vector<RurereCrashReports> outputs;
  RurereCrashReportFilterCompletion completion;
};

// Runs filter `index` on the combine's input; its completion starts the
// next one, whichever thread it comes on, and the last one zips the lists.
void runCombine(std::shared_ptr<CombineState> state, std::size_t index) {
  state->filters[index]->filterReports(
      state->input,
      [state, index](RurereCrashReports out, bool completed, std::optional<platform::Error> error) {
        if (!completed) {
          complete(state->completion, std::move(out), false, std::move(error));
          return;
        }
        state->outputs.push_back(std::move(out));
        if (index + 1 < state->filters.size()) {
          runCombine(state, index + 1);
          return;
        }
        RurereCrashReports combined;
        // The first filter's output sets the number of results. With outputs of 2 and 1 elements
        // there are two dictionaries, the second without the second key; elements beyond the first
        // list's length are left out.
        const std::size_t count = state->outputs.front().size();
        for (std::size_t i = 0; i < count; ++i) {
          Value::Dictionary entry;
          for (std::size_t j = 0; j < state->outputs.size(); ++j) {
            if (i < state->outputs[j].size()) entry[state->keys[j]] = state->outputs[j][i];
          }
          combined.emplace_back(std::move(entry));
        }
        complete(state->completion, std::move(combined), true, std::move(error));
      });
}

}  // namespace

platform::Error rurere_crash_filter_error(const std::string& domain, const std::string& text) {
  return platform::Error::make(domain, 0, text);
}

void RurereCrashReportFilterPassthrough::filterReports(
    RurereCrashReports reports, RurereCrashReportFilterCompletion onCompletion) {
  complete(onCompletion, std::move(reports), true, std::nullopt);
}

RurereCrashReportFilterCombine::RurereCrashReportFilterCombine(
    std::vector<std::shared_ptr<RurereCrashReportFilter>> filters, std::vector<std::string> keys)
    : filters_(std::move(filters)), keys_(std::move(keys)) {}

void RurereCrashReportFilterCombine::filterReports(RurereCrashReports reports,
                                                   RurereCrashReportFilterCompletion onCompletion) {
  // Without filters the reports pass through as they are, not wrapped in dictionaries, and the
  // keys are not looked at.
  if (filters_.empty()) {
    complete(onCompletion, std::move(reports), true, std::nullopt);
    return;
  }
  // Checked before running, since the zip step looks up a key for each filter by index. On a
  // mismatch the caller gets the input reports back with the error.
  if (filters_.size() != keys_.size()) {
    complete(
        onCompletion, std::move(reports), false,
        rurere_crash_filter_error("RurereCrashReportFilterCombine",
                                  "Key/filter mismatch (" + std::to_string(keys_.size()) +
                                      " keys, " + std::to_string(filters_.size()) + " filters"));
    return;
  }
  runCombine(std::make_shared<CombineState>(
                 CombineState{filters_, keys_, std::move(reports), {}, std::move(onCompletion)}),
             0);
}

RurereCrashReportFilterPipeline::RurereCrashReportFilterPipeline(
    std::vector<std::shared_ptr<RurereCrashReportFilter>> filters)
    : filters_(std::move(filters)) {}

void RurereCrashReportFilterPipeline::addFilter(std::shared_ptr<RurereCrashReportFilter> filter) {
  // Inserting at the front shifts the rest, so adding A and then B runs B first. Filters given to
  // the constructor keep their order.
  filters_.insert(filters_.begin(), std::move(filter));
}

void RurereCrashReportFilterPipeline::filterReports(
    RurereCrashReports reports, RurereCrashReportFilterCompletion onCompletion) {
  if (filters_.empty()) {
    complete(onCompletion, std::move(reports), true, std::nullopt);
    return;
  }
  // The run works on its own copy of the list, so a filter added while it is under way joins only
  // the next run.
  runChain(std::make_shared<const std::vector<std::shared_ptr<RurereCrashReportFilter>>>(filters_),
           0, std::move(reports), std::move(onCompletion));
}

// The first report without the key ends the run when allowNotFound_ is false; the completion then
// gets the values found so far.
void RurereCrashReportFilterObjectForKey::filterReports(
    RurereCrashReports reports, RurereCrashReportFilterCompletion onCompletion) {
  RurereCrashReports values;
  for (const Value& report : reports) {
    if (const Value* found = key_path_deep_search(report, key_)) {
      values.push_back(*found);
    } else if (allowNotFound_) {
      // The empty dictionary holds the report's place, so output and input positions still match,
      // which matters when a combine filter zips several lists.
      values.emplace_back(Value::Dictionary{});
    } else {
      complete(onCompletion, std::move(values), false,
               rurere_crash_filter_error("RurereCrashReportFilterObjectForKey",
                                         "Key not found: " + key_));
      return;
    }
  }
  complete(onCompletion, std::move(values), true, std::nullopt);
}

// Does not fail: a value that is not found appears as "(null)".
void RurereCrashReportFilterConcatenate::filterReports(
    RurereCrashReports reports, RurereCrashReportFilterCompletion onCompletion) {
  RurereCrashReports texts;
  for (const Value& report : reports) {
    std::string text;
    bool first = true;
    for (const std::string& key : keys_) {
      // The separator carries the name of the key that follows it, so the first key's name does
      // not appear. With separator " %@=", keys a and b and the texts x and y, the result is "x
      // b=y".
      if (!first) text += replaceArgument(separatorFmt_, key);
      first = false;
      text += descriptionOf(key_path_deep_search(report, key));
    }
    texts.emplace_back(std::move(text));
  }
  complete(onCompletion, std::move(texts), true, std::nullopt);
}

void RurereCrashReportFilterSubset::filterReports(RurereCrashReports reports,
                                                  RurereCrashReportFilterCompletion onCompletion) {
  RurereCrashReports subsets;
  for (const Value& report : reports) {
    Value::Dictionary subset;
    for (const std::string& path : keyPaths_) {
      const Value* found = key_path_deep_search(report, path);
      // Every path is required. One missing value ends the whole run, and the completion gets only
      // the subsets finished before this report.
      if (found == nullptr) {
        complete(onCompletion, std::move(subsets), false,
                 rurere_crash_filter_error("RurereCrashReportFilterSubset",
                                           "Report did not have key path " + path));
        return;
      }
      // Paths with the same last component share one entry, and the later one wins: "user/id" and
      // then "system/id" leave only the system value under "id".
      subset[lastPathComponent(path)] = *found;
    }
    subsets.emplace_back(std::move(subset));
  }
  complete(onCompletion, std::move(subsets), true, std::nullopt);
}

// A report that is not bytes becomes an empty text instead of an error, so the list keeps its
// length. The bytes are copied as they are, without checking the encoding.
void RurereCrashReportFilterDataToString::filterReports(
    RurereCrashReports reports, RurereCrashReportFilterCompletion onCompletion) {
  RurereCrashReports texts;
  for (const Value& report : reports) {
    const auto* bytes = report.bytes();
    texts.emplace_back(bytes == nullptr ? std::string()
                                        : std::string(bytes->begin(), bytes->end()));
  }
  complete(onCompletion, std::move(texts), true, std::nullopt);
}

void RurereCrashReportFilterStringToData::filterReports(
    RurereCrashReports reports, RurereCrashReportFilterCompletion onCompletion) {
  RurereCrashReports data;
  for (const Value& report : reports) {
    const std::string* text = report.string();
    // Unlike the opposite conversion, a report of the wrong type is an error here; reports
    // converted before it are still handed over.
    if (text == nullptr) {
      complete(onCompletion, std::move(data), false,
               rurere_crash_filter_error("RurereCrashReportFilterStringToData",
                                         "Could not convert report to UTF-8"));
      return;
    }
    data.emplace_back(Value::Bytes(text->begin(), text->end()));
  }
  complete(onCompletion, std::move(data), true, std::nullopt);
}

}  // namespace rurere
