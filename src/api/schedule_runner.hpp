#pragma once
// The scheduler on this copy: a thread of its own (its database calls block it, never an
// I/O thread) that runs sched::Runner (api/scheduler.hpp) under the lease in collection
// "scheduler_lease", and its series in /metrics.
#include <memory>

#include "api/scheduler.hpp"
#include "api/service.hpp"

namespace wren::api {

inline constexpr std::string_view kSchedulerLeaseCollection = "scheduler_lease";

class ScheduleRunner;

// The schedules of the editorial workflow (api/workflow.hpp): each flip is the editor's
// publish or unpublish, as the caller "scheduler", which advances the content version
// when the answer cache is on (a failed one is followed by an advance too, as a failed
// write route's answer is), so a read that begins after the flip is counted never gets
// the page from before it, on any copy.
std::unique_ptr<sched::Source> WorkflowSchedules(const Service& svc);

// Starts the thread over `source`; null when workflow.scheduler is off.
std::shared_ptr<ScheduleRunner> StartScheduler(const Service& svc, std::unique_ptr<sched::Source> source);

// Ends the thread and gives the lease up, so another copy takes it at its next look
// rather than a lease later. Blocks for at most the database call in progress.
void StopScheduler(ScheduleRunner& runner);

}  // namespace wren::api
