// The two-way map between a session's live tasks and their requests, with
// the two reports (completion, metrics) each task must give before its
// request is told it is over.
//
// A plain value owned by the session and touched only on its root queue.
// Breaking its consistency is a programming error that stops the process.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/urlsession/url_session_task.h"

namespace pneumatic {

class Request;

class RequestTaskMap final {
 public:
  using TaskRef = std::shared_ptr<platform::URLSessionTask>;

  struct Events {
    bool completed = false;
    bool metricsGathered = false;
  };

  // Maps the task to the request (an older task of the request stays mapped).
  void associate(const std::shared_ptr<Request>& request, const TaskRef& task);
  // Forgets the task, its request's entry and its events.
  void disassociate(const platform::URLSessionTask& task);

  std::shared_ptr<Request> request(const platform::URLSessionTask& task) const;
  TaskRef task(const Request& request) const;
  Events* events(const platform::URLSessionTask& task);

  // The requests of the map (each once), in task order of association.
  std::vector<std::shared_ptr<Request>> requests() const;
  bool isEmpty() const { return tasksToRequests_.empty(); }
  std::size_t count() const { return tasksToRequests_.size(); }

 private:
  struct Entry {
    TaskRef task;
    std::shared_ptr<Request> request;
    Events events;
    std::uint64_t order = 0;
  };
  std::unordered_map<const platform::URLSessionTask*, Entry> tasksToRequests_;
  std::unordered_map<const Request*, TaskRef> requestsToTasks_;
  std::uint64_t nextOrder_ = 0;
};

}  // namespace pneumatic
