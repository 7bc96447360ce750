#pragma once
// The machine-readable description of the HTTP API (OpenAPI 3.1), generated from what is
// registered: every route of the engine with its method, its token requirement, its path
// and list parameters, its body (a record, a form, a policy request) and its answer (the
// envelope with the route's result, typed from the records' field tables).
// Records are found by their collection name, the first segment of a route's path.
#include <string>
#include <string_view>

namespace wren::api {

struct Service;

// The document as JSON text, without its servers entry. Routes are fixed before serving,
// so one text serves all.
std::string OpenApiDocument(const Service& svc);

// Where the paths are served: the origin of publicBaseUrl when it is set, else http:// and the request's
// Host when that is a plain host and port, else "/" (the document's own server).
std::string OpenApiServerUrl(std::string_view publicBaseUrl, std::string_view host);

// The document with its servers entry naming `url`.
std::string OpenApiWithServer(std::string_view doc, std::string_view url);

// The path of a route pattern in the description's form: ":id" and "*file" become "{id}"
// and "{file}".
std::string OpenApiPath(std::string_view pattern);

}  // namespace wren::api
