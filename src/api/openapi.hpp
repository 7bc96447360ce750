#pragma once
// The machine-readable description of the HTTP API (OpenAPI 3.1), generated from what is
// registered: every route of the engine with its method, its token requirement, its path
// and list parameters, the record it takes as a body and the envelope with its result.
// Records are found by their collection name, the first segment of a route's path.
#include <string>

namespace wren::api {

struct Service;

// The document as JSON text. Routes are fixed before serving, so one text serves all.
std::string OpenApiDocument(const Service& svc);

// The path of a route pattern in the description's form: ":id" and "*file" become "{id}"
// and "{file}".
std::string OpenApiPath(std::string_view pattern);

}  // namespace wren::api
