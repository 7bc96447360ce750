#include "api/openapi.hpp"

#include <nlohmann/json.hpp>

#include <tuple>
#include <vector>

#include "api/service.hpp"
#include "db/model/article.hpp"
#include "db/model/banner.hpp"
#include "db/model/category.hpp"
#include "db/model/report.hpp"

namespace wren::api {
namespace {

using Json = nlohmann::ordered_json;

Json ref(std::string_view name) { return {{"$ref", "#/components/schemas/" + std::string(name)}}; }

// A field's schema from the type of its member.
template <class R>
Json fieldSchema(const model::Field<R>& f) {
    return std::visit(
        [](auto member) -> Json {
            using T = std::remove_cvref_t<decltype(std::declval<R>().*member)>;
            if constexpr (std::is_same_v<T, model::ObjectId>) return ref("ObjectId");
            else if constexpr (std::is_same_v<T, std::string>) return {{"type", "string"}};
            else if constexpr (std::is_same_v<T, model::OptionalInt>) return {{"type", {"integer", "null"}}};
            else if constexpr (std::is_same_v<T, model::OptionalBool>) return {{"type", {"boolean", "null"}}};
            else if constexpr (std::is_same_v<T, double>) return {{"type", "number"}};
            else return {{"type", "string"}, {"format", "date-time"}};
        },
        f.Member);
}

template <class R>
Json recordSchema() {
    Json props = Json::object();
    for (const auto& f : FieldsOf(R{})) props[std::string(f.Key)] = fieldSchema(f);
    return {{"type", "object"}, {"properties", std::move(props)}};
}

// The records by collection, with the names their schemas go by.
struct RecordDoc {
    std::string_view collection;
    std::string_view schema;
    Json (*make)();
};
const std::vector<RecordDoc>& records() {
    static const std::vector<RecordDoc> r = {
        {model::Category::kCollection, "Category", recordSchema<model::Category>},
        {model::Article::kCollection, "Article", recordSchema<model::Article>},
        {model::Banner::kCollection, "Banner", recordSchema<model::Banner>},
        {model::Report::kCollection, "Report", recordSchema<model::Report>},
    };
    return r;
}

const RecordDoc* recordOf(std::string_view pattern) {
    std::string_view first = pattern.substr(1);
    first = first.substr(0, first.find('/'));
    for (const auto& r : records())
        if (r.collection == first) return &r;
    return nullptr;
}

// The last segment that is not a parameter: what the route does with its record.
std::string_view actionOf(std::string_view pattern) {
    std::string_view action;
    size_t at = 0;
    while (at < pattern.size()) {
        const size_t next = pattern.find('/', at + 1);
        std::string_view seg = pattern.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        if (!seg.empty() && seg.front() != ':' && seg.front() != '*') action = seg;
        if (next == std::string_view::npos) break;
        at = next;
    }
    return action;
}

Json envelope(Json result) {
    return {{"type", "object"},
            {"required", {"errorNo", "result", "errorDesc"}},
            {"properties",
             {{"errorNo", {{"type", "integer"}, {"description", "200 on success, else the failure code"}}},
              {"result", std::move(result)},
              {"errorDesc", {{"type", "string"}, {"description", "empty on success, else the failure message"}}}}}};
}

Json jsonAnswer(std::string description, Json schema) {
    return {{"200", {{"description", std::move(description)}, {"content", {{"application/json", {{"schema", std::move(schema)}}}}}}}};
}

Json queryParam(std::string_view name, Json schema, std::string_view description) {
    return {{"name", name}, {"in", "query"}, {"required", false}, {"schema", std::move(schema)}, {"description", description}};
}

// The answers of the routes that stand beside the envelope routes.
std::optional<Json> operationsAnswer(std::string_view pattern) {
    if (pattern == "/healthz" || pattern == "/readyz") {
        Json probe = ref("Probe");
        Json r = jsonAnswer("every check up", probe);
        if (pattern == "/readyz") r["503"] = {{"description", "a check is down"}, {"content", {{"application/json", {{"schema", probe}}}}}};
        return r;
    }
    if (pattern == "/metrics")
        return Json{{"200", {{"description", "Prometheus text format"}, {"content", {{"text/plain", {{"schema", {{"type", "string"}}}}}}}}}};
    if (pattern == "/openapi.json")
        return Json{{"200", {{"description", "this document"}, {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}}}};
    if (pattern.starts_with("/asset/"))
        return Json{{"200", {{"description", "the file"}, {"content", {{"application/octet-stream", {{"schema", {{"type", "string"}, {"format", "binary"}}}}}}}}},
                    {"404", {{"description", "no such file"}}}};
    return std::nullopt;
}

Json operation(const http::Route& route, bool token) {
    const std::string_view pattern = route.pattern;
    Json op;
    std::string id = route.method;
    for (char ch : pattern) id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    op["operationId"] = id;
    std::string_view tag = pattern.substr(1);
    tag = tag.substr(0, tag.find('/'));
    op["tags"] = {tag.empty() ? "root" : tag};

    Json params = Json::array();
    size_t at = 0;
    while ((at = pattern.find_first_of(":*", at)) != std::string_view::npos) {
        const size_t end = pattern.find('/', at);
        const std::string name(pattern.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1));
        Json schema = name == "id" ? ref("ObjectId") : Json{{"type", "string"}};
        params.push_back({{"name", name}, {"in", "path"}, {"required", true}, {"schema", std::move(schema)}});
        at = end == std::string_view::npos ? pattern.size() : end;
    }

    const RecordDoc* record = recordOf(pattern);
    const std::string_view action = actionOf(pattern);
    Json result = Json::object();  // any value
    if (action == "list" || action == "search") {
        params.push_back(queryParam("page", {{"type", "integer"}, {"default", 1}}, "page number, from 1"));
        params.push_back(queryParam("size", {{"type", "integer"}, {"default", 10}}, "documents per page"));
        params.push_back(queryParam("query", {{"type", "string"}},
                                    "a JSON object of field filters (plain values only); \"key\" searches the title"));
        result = ref("PageResult");
    } else if (record && action == "detail") {
        result = ref(record->schema);
    } else if (record && action == "create") {
        result = {{"type", "string"}, {"description", "the new identifier"}};
    } else if (record && action == "update") {
        result = ref("UpdateSummary");
    } else if (record && action == "delete") {
        result = ref("DeleteSummary");
    }
    if (!params.empty()) op["parameters"] = std::move(params);
    if (record && (action == "create" || action == "update"))
        op["requestBody"] = {{"required", true}, {"content", {{"application/json", {{"schema", ref(record->schema)}}}}}};
    if (token) op["security"] = Json::array({{{"bearer", Json::array()}}});

    if (auto answer = operationsAnswer(pattern)) {
        op["responses"] = std::move(*answer);
    } else {
        op["responses"] = jsonAnswer(token ? "the envelope; a refused token answers errorNo 401" : "the envelope",
                                     envelope(std::move(result)));
    }
    return op;
}

Json components() {
    Json schemas;
    schemas["ObjectId"] = {{"type", "string"}, {"pattern", "^[0-9a-fA-F]{24}$"}};
    for (const auto& r : records()) schemas[std::string(r.schema)] = r.make();
    schemas["PageResult"] = {{"type", "object"},
                             {"properties",
                              {{"list", {{"type", "array"}, {"items", {{"type", "object"}}}}},
                               {"total", {{"type", "integer"}}},
                               {"page", {{"type", "integer"}}},
                               {"size", {{"type", "integer"}}}}}};
    schemas["DeleteSummary"] = {{"type", "object"}, {"properties", {{"DeletedCount", {{"type", "integer"}}}}}};
    schemas["UpdateSummary"] = {{"type", "object"},
                                {"properties",
                                 {{"MatchedCount", {{"type", "integer"}}},
                                  {"ModifiedCount", {{"type", "integer"}}},
                                  {"UpsertedCount", {{"type", "integer"}}},
                                  {"UpsertedID", {{"type", "null"}}}}}};
    schemas["Probe"] = {{"type", "object"},
                        {"properties",
                         {{"status", {{"enum", {"up", "down"}}}},
                          {"checks", {{"type", "object"}, {"additionalProperties", {{"enum", {"up", "down", "timeout"}}}}}}}}};
    return {{"schemas", std::move(schemas)},
            {"securitySchemes",
             {{"bearer",
               {{"type", "http"}, {"scheme", "bearer"}, {"bearerFormat", "JWT"},
                {"description", "also accepted as the \"token\" URL parameter or the \"jwt\" cookie"}}}}}};
}

}  // namespace

std::string OpenApiPath(std::string_view pattern) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const bool param = (pattern[i] == ':' || pattern[i] == '*') && i > 0 && pattern[i - 1] == '/';
        if (!param) {
            out += pattern[i];
            continue;
        }
        const size_t end = pattern.find('/', i);
        out += '{';
        out += pattern.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
        out += '}';
        i = end == std::string_view::npos ? pattern.size() : end - 1;
    }
    return out;
}

std::string OpenApiDocument(const Service& svc) {
    Json paths = Json::object();
    for (const auto& route : svc.Engine->Routes().Routes()) {
        std::string method = route->method;
        for (auto& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const bool token = svc.TokenRoutes.contains(route->method + " " + route->pattern);
        paths[OpenApiPath(route->pattern)][method] = operation(*route, token);
    }
    Json doc;
    doc["openapi"] = "3.1.0";
    doc["info"] = {{"title", svc.Conf && !svc.Conf->Name.empty() ? svc.Conf->Name : "wren"},
                   {"version", svc.Conf && !svc.Conf->Version.empty() ? svc.Conf->Version : "dev"},
                   {"description", "Content of the site as JSON: every answer but the operations routes is the "
                                   "envelope {errorNo, result, errorDesc} with HTTP status 200."}};
    doc["paths"] = std::move(paths);
    doc["components"] = components();
    return doc.dump();
}

}  // namespace wren::api
