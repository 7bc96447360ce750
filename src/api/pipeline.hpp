#pragma once
// The request pipeline, declared once (the list in pipeline.cpp): every chain of the
// service (static files, open routes, token routes, not-found and redirect answers) is
// built from that list, in its order, and each chain entry carries its stage's name
// (http::Route::stages, http::Engine::Stages).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/controller.hpp"
#include "conf/app.hpp"
#include "http/engine.hpp"
#include "http/metrics.hpp"

namespace wren::api {

struct Service;

// What a route adds to the pipeline: its handler and, behind a token, the permission keys.
struct RouteSpec {
    Handler handler;
    bool token = false;
    std::optional<std::vector<std::string>> keys;  // with `token`: permission keys the caller must hold
    std::string scope;                             // with `token`: what its scope claim must grant
    http::BodySinkFactory sink;                    // set: the body streams into this sink instead of being kept
    bool write = false;    // changes stored content (without `token`, its writes are limited per client)
    bool content = false;  // a read of stored content, which the answer cache may serve
    bool read = false;     // a GET that changes nothing (set by the router)
    bool blocks = false;   // the handler waits on the disk: on the worker pool
};

// The name of the operators' routes' one chain entry (the list's first row: no stage before it).
inline constexpr std::string_view kOperationsStage = "operations routes";
// The name of the stage that takes the Idempotency-Key header of the write routes.
inline constexpr std::string_view kIdempotencyStage = "idempotency keys";
// The stages whose answers the API description names (ETag and 304; 429 with Retry-After).
inline constexpr std::string_view kConditionalStage = "conditional get";
inline constexpr std::string_view kOpenWriteStage = "open write limit";

// Where the editor's console is served (admin.enabled, from admin.dir).
inline constexpr std::string_view kConsolePath = "/admin";

// Where the uploaded files (files/ of upload.dir) are served, as downloads.
inline constexpr std::string_view kFilesPath = "/asset/files";

// The engine with the engine-wide stages, the static-file routes under `staticPath`, the
// uploaded files of `filesRoot` under kFilesPath and, unless turned off, the console's files
// under kConsolePath; the metrics stage records into `metrics`.
std::shared_ptr<http::Engine> NewPipelineEngine(const conf::AppConf& app, http::EngineOptions options,
                                                std::string_view staticPath, std::string staticRoot,
                                                std::shared_ptr<http::Metrics> metrics, std::string filesRoot);
// The API routes' group at `path`, with the group stages. Closes the engine-wide list.
http::RouterGroup ApiRoutesGroup(Service& svc, std::string_view path);
// The head check of an open write route while the open write limit is on (else unset):
// the allowance is taken from the head, so a write over it is refused before its body is
// asked for (no 100 Continue) or read; the limit's stage answers the refusal.
// A head whose declared length passes `bodyLimit` (0: none) is let through untaken: the
// engine refuses it with 413, which counts for nothing, as before.
http::HeadCheck OpenWriteHeadCheck(const Service& svc, uint64_t bodyLimit);
// The per-route stages of one route, with their names appended to `names`.
http::HandlersChain RouteStages(const Service& svc, RouteSpec spec, http::StageNames& names);

}  // namespace wren::api
