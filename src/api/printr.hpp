#pragma once
// Maintenance endpoints: a diagnostic probe and two bulk rewrites of stored content.
// None reads a parameter or a body.
#include "api/controller.hpp"

namespace wren::api {

// Writes "true" and "1234" to standard error; answers nothing (status 200, empty body).
Reply Printr(http::Context& c, ApiSession& s);

// Copies each category's "type" into its articles; answers the articles as loaded
// ("_id" and "cid" only).
Reply SyncType(http::Context& c, ApiSession& s);

// Replaces the old static base address (originStatic) by the new one (targetStatic) in
// every article cover and body, banner cover and category cover. A record whose texts
// changed after the load is left for the next run. Answers the articles as loaded;
// refuses, changing nothing, while either address is blank.
Reply SyncStaticAddr(http::Context& c, ApiSession& s);

}  // namespace wren::api
