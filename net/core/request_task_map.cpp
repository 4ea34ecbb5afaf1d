/*
 * Keeps two hash maps in step, so that a request can be found from its task and the latest task
 * from its request. associate() writes both maps and disassociate() clears both, while the lookups
 * answer null for whatever is not mapped. Each task entry holds strong references, so a task and
 * its request stay alive until the entry is dropped.
 */
#include "net/core/request_task_map.h"

#include <algorithm>

#include "net/core/fatal.h"
#include "net/core/request.h"

namespace pneumatic {

void RequestTaskMap::associate(const std::shared_ptr<Request>& request, const TaskRef& task) {
  requestsToTasks_[request.get()] = task;
  tasksToRequests_[task.get()] = Entry{task, request, Events{}, nextOrder_++};
}

void RequestTaskMap::disassociate(const platform::URLSessionTask& task) {
  const auto found = tasksToRequests_.find(&task);
  if (found == tasksToRequests_.end()) {
    fatalError("RequestTaskMap consistency error: no request corresponding to task found.");
  }
  // This copy keeps the request alive through both erasures, as the map may hold its last
  // reference.
  const auto request = found->second.request;
  // A request given task A and then task B maps to B, so dropping A must leave that newer mapping
  // alone.
  if (const auto mapped = requestsToTasks_.find(request.get());
      mapped != requestsToTasks_.end() && mapped->second.get() == &task) {
    requestsToTasks_.erase(mapped);
  }
  tasksToRequests_.erase(found);
}

std::shared_ptr<Request> RequestTaskMap::request(const platform::URLSessionTask& task) const {
  const auto found = tasksToRequests_.find(&task);
  return found == tasksToRequests_.end() ? nullptr : found->second.request;
}

RequestTaskMap::TaskRef RequestTaskMap::task(const Request& request) const {
  const auto found = requestsToTasks_.find(&request);
  return found == requestsToTasks_.end() ? nullptr : found->second;
}

RequestTaskMap::Events* RequestTaskMap::events(const platform::URLSessionTask& task) {
  const auto found = tasksToRequests_.find(&task);
  // Points into the entry so that the caller can set the flags in place; it is invalid once the
  // task is disassociated.
  return found == tasksToRequests_.end() ? nullptr : &found->second.events;
}

std::vector<std::shared_ptr<Request>> RequestTaskMap::requests() const {
  std::vector<const Entry*> entries;
  entries.reserve(tasksToRequests_.size());
  for (const auto& [task, entry] : tasksToRequests_) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const Entry* a, const Entry* b) { return a->order < b->order; });
  // With associations R1, R2, R1 numbered 0, 1, 2 the result is R1, R2: a request takes the place
  // of its earliest mapped task.
  std::vector<std::shared_ptr<Request>> out;
  for (const auto* entry : entries) {
    if (std::find(out.begin(), out.end(), entry->request) == out.end())
      out.push_back(entry->request);
  }
  return out;
}

}  // namespace pneumatic
