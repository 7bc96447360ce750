#pragma once
// The routes for operators, beside the API and outside its middleware (not logged per
// request, not counted, no CORS; the first row of the pipeline list says so): GET /healthz,
// /readyz, /readyz/dependencies, /metrics and /openapi.json.
#include <functional>
#include <vector>

#include "api/readiness.hpp"

namespace wren::api {

struct Service;

// What the probes and metrics read of the bus; unset: no bus (its check is down).
struct OperationsProbes {
    std::function<bool()> busConnected;
    std::function<double()> busReconnections;
    // True once the process is stopping: /readyz answers 503 from then on; unset: never.
    std::function<bool()> stopping;
    // Further checks, after the dependencies' (the schema's state, say).
    std::vector<ReadinessCheck> more;
};

// Registers the five routes; call after every other route, as the description lists
// what is registered then.
void RegOperations(Service& svc, OperationsProbes probes);

}  // namespace wren::api
