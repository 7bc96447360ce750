/*
 * Builds the service's OpenAPI 3.1 description as JSON text, from the routes registered in the
 * engine and from the field lists of the four content records. OpenApiDocument walks the routes;
 * operation() works out each one's parameters, body and answers from its pattern, its method and
 * its stages, and components() writes the schemas those answers point to by name. References are
 * plain strings, so a name used in a route and its entry in components() must be changed together.
 * OpenApiServerUrl and OpenApiWithServer work on the finished text: they pick an origin and splice
 * it in without parsing the document again.
 */
#include "api/openapi.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "api/article.hpp"
#include "api/pipeline.hpp"
#include "api/service.hpp"
#include "api/upload.hpp"
#include "db/model/article.hpp"
#include "db/model/banner.hpp"
#include "db/model/category.hpp"
#include "db/model/report.hpp"

namespace wren::api {
namespace {

using Json = nlohmann::ordered_json;

// Nothing checks that the named schema exists: a misspelt name still gives a well-formed document,
// with a reference that leads nowhere. The names that count are the keys components() writes.
Json refTo(std::string_view name) { return {{"$ref", "#/components/schemas/" + std::string(name)}}; }

// A field's schema from the type of its member. A record's JSON form (details, bodies)
// writes every key, absent optional values as null; a stored document (list items) holds
// only the fields that are not empty, so nothing in it is null.
template <class R>
Json fieldSchema(const model::Field<R>& f, bool stored) {
    // Member is a variant of member pointers, so the visit gets the pointer's type and reads the
    // field's type off it without needing a record. `stored` changes the two optional types and
    // nothing else: OptionalInt is "integer" in a list item, and "integer" or "null" in a record.
    return std::visit(
        [stored](auto member) -> Json {
            using T = std::remove_cvref_t<decltype(std::declval<R>().*member)>;
            // The chain compares exact types, and its last branch takes whatever is left as a
            // date-time text. A new member type in the model needs a branch of its own before that
            // one, or it is described as a time.
            if constexpr (std::is_same_v<T, model::ObjectId>) return refTo("ObjectId");
            else if constexpr (std::is_same_v<T, std::string>) return {{"type", "string"}};
            else if constexpr (std::is_same_v<T, model::OptionalInt>)
                return stored ? Json{{"type", "integer"}} : Json{{"type", {"integer", "null"}}};
            else if constexpr (std::is_same_v<T, model::OptionalBool>)
                return stored ? Json{{"type", "boolean"}} : Json{{"type", {"boolean", "null"}}};
            else if constexpr (std::is_same_v<T, double>) return {{"type", "number"}};
            else return {{"type", "string"}, {"format", "date-time"}};
        },
        f.Member);
}

// The properties keep the order of FieldsOf, since ordered_json holds members in the order they
// were inserted. The function takes no arguments, so it fits the `make` pointer of RecordDoc.
template <class R>
Json recordSchema() {
    // Starting from an explicit object matters for a record without fields: a default Json is
    // null, and "properties" has to be an object.
    Json props = Json::object();
    for (const auto& f : FieldsOf(R{})) props[std::string(f.Key)] = fieldSchema(f, false);
    return {{"type", "object"}, {"properties", std::move(props)}};
}

// A stored document as the lists carry it: keys in byte order, times in the service's zone;
// `projection`, when not empty, is all a list asks for.
template <class R>
Json itemSchema(std::span<const std::string_view> projection) {
    std::map<std::string, Json> props;  // byte order, as the lists write them
    for (const auto& f : FieldsOf(R{})) {
        // An empty projection means the whole record, not an empty item. A projected key that the
        // record does not have is passed over silently, because the loop runs over the record's
        // fields and not over the projection.
        if (projection.empty() || std::find(projection.begin(), projection.end(), f.Key) != projection.end())
            props[std::string(f.Key)] = fieldSchema(f, true);
    }
    // The sorted map is copied into an ordered object one entry at a time, which carries its byte
    // order over; upper-case letters and "_" therefore come before lower-case letters, so "_id"
    // stands ahead of "title".
    Json out = Json::object();
    for (auto& [k, v] : props) out[k] = std::move(v);
    return {{"type", "object"},
            {"description", "a stored document: only the fields that are not empty"},
            {"properties", std::move(out)}};
}
// Gives itemSchema the argument-free form that RecordDoc::item asks for; the empty span stands for
// no projection.
template <class R>
Json wholeItem() {
    return itemSchema<R>({});
}
// The article lists carry only the fields in ArticleProjects, so ArticleItem is built from that
// projection, while Article has all the fields of the record.
Json articleItem() { return itemSchema<model::Article>(ArticleProjects); }

// The records by collection, with the names their schemas go by.
struct RecordDoc {
    // Compared with the first segment of a route's pattern in recordOf, so it has to be spelt
    // exactly as the routes spell it.
    std::string_view collection;
    // The stem of a family of names: "Article" also yields ArticleItem, ArticlePage, ArticleDraft
    // and ArticleDraftPage in components(), and operation() and workflowRoute() form the same
    // names again by adding the same endings.
    std::string_view schema;
    // A plain function pointer, so that filling the table builds no schema; components() calls it
    // when the document is made.
    Json (*make)();
    Json (*item)();  // a document of the record's list answers
};
// One row here gives a resource its schemas and has its list, search, detail, create, update,
// delete and workflow routes described. The table is built on the first call and lives until the
// program ends, so the pointers recordOf hands out stay valid. The row order is the order of the
// schemas in the document.
const std::vector<RecordDoc>& records() {
    static const std::vector<RecordDoc> r = {
        {model::Category::kCollection, "Category", recordSchema<model::Category>, wholeItem<model::Category>},
        {model::Article::kCollection, "Article", recordSchema<model::Article>, articleItem},
        {model::Banner::kCollection, "Banner", recordSchema<model::Banner>, wholeItem<model::Banner>},
        {model::Report::kCollection, "Report", recordSchema<model::Report>, wholeItem<model::Report>},
    };
    return r;
}

// Matches the whole first segment: "/article/draft/list" gives "article" and so the Article row,
// while "/media/list" gives "media" and a null result, which sends the route on to otherRoute. The
// pattern must not be empty, because substr(1) throws on an empty view; "/" alone is fine and
// matches no row.
const RecordDoc* recordOf(std::string_view pattern) {
    std::string_view first = pattern.substr(1);
    first = first.substr(0, first.find('/'));
    // The row is returned by address, which works because `r` is a reference into the static table
    // and not a copy.
    for (const auto& r : records())
        if (r.collection == first) return &r;
    return nullptr;
}

// The last segment that is not a parameter: what the route does with its record.
std::string_view actionOf(std::string_view pattern) {
    // Stays empty when the pattern has no fixed segment, as with "/".
    std::string_view action;
    size_t at = 0;
    // `at` stands on the slash before the segment being read, and each fixed segment overwrites
    // the one before it. For "/article/detail/:id" the segments are "article", "detail" and ":id";
    // the last is a parameter and is passed over, so "detail" remains. For "/article/draft/list"
    // the result is "list", which is why operation() looks at workflowWord first.
    while (at < pattern.size()) {
        const size_t next = pattern.find('/', at + 1);
        std::string_view seg = pattern.substr(at + 1,
                                              next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        if (!seg.empty() && seg.front() != ':' && seg.front() != '*') action = seg;
        // No further slash means the segment just read was the last one; without this break npos
        // would be taken as a position.
        if (next == std::string_view::npos) break;
        at = next;
    }
    return action;
}

// The answer of an envelope route: success with the route's result, or a failure. errorNo
// tells them apart (200 against the failure codes), so a typed client narrows on it. No
// "discriminator": OpenAPI's takes string values, and generators then type errorNo as a text.
Json envelope(Json result) {
    // The const values make the two alternatives exclude each other: oneOf wants exactly one
    // match, and Failure's list of errorNo values does not hold 200. All three members are
    // required here because Failure has the same three.
    Json ok = {{"type", "object"},
               {"required", {"errorNo", "result", "errorDesc"}},
               {"properties",
                {{"errorNo", {{"type", "integer"}, {"const", 200}}},
                 {"result", std::move(result)},
                 {"errorDesc", {{"type", "string"}, {"const", ""}}}}}};
    return {{"oneOf", Json::array({std::move(ok), refTo("Failure")})}};
}

// A response header's object, which has no name inside it: the name is the key it is stored under
// in a "headers" object.
Json header(std::string_view description, Json schema = {{"type", "string"}}) {
    return {{"description", description}, {"schema", std::move(schema)}};
}

// Returns a whole "responses" object with the one entry "200", not a single answer, so callers can
// add further statuses to the result by key.
Json jsonAnswer(std::string description, Json schema) {
    return {{"200",
             {{"description", std::move(description)},
              {"content", {{"application/json", {{"schema", std::move(schema)}}}}}}}};
}

// The parameter is marked as optional in all uses of this helper; one that must be sent needs its
// object written out by hand, as the path parameters are in operation().
Json queryParam(std::string_view name, Json schema, std::string_view description) {
    return {{"name", name},
            {"in", "query"},
            {"required", false},
            {"schema", std::move(schema)},
            {"description", description}};
}

// The answers of the routes that stand beside the envelope routes.
std::optional<Json> operationsAnswer(std::string_view pattern) {
    // Probes answer the Probe object itself, not the envelope. A 503 is added for the two
    // readiness routes only; "/healthz" is described with its 200 alone.
    if (pattern == "/healthz" || pattern == "/readyz" || pattern == "/readyz/dependencies") {
        Json probe = refTo("Probe");
        Json r = jsonAnswer(pattern == "/readyz" ? "this copy can serve (status degraded: a shared dependency is down)"
                                                 : "every check up",
                            probe);
        if (pattern == "/readyz")
            r["503"] = {{"description", "a check of this copy's own is down"},
                        {"content", {{"application/json", {{"schema", probe}}}}}};
        if (pattern == "/readyz/dependencies")
            r["503"] = {{"description", "a check is down"}, {"content", {{"application/json", {{"schema", probe}}}}}};
        return r;
    }
    // Given as plain text with a string schema, since the metrics format is line-based and not
    // JSON.
    if (pattern == "/metrics")
        return Json{{"200",
                     {{"description", "Prometheus text format"},
                      {"content", {{"text/plain", {{"schema", {{"type", "string"}}}}}}}}}};
    if (pattern == "/openapi.json")
        return Json{{"200",
                     {{"description", "this document"},
                      {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}}}};
    // The slash is added so that only paths below the console's folder match, and not another
    // route whose first segment merely starts with the same letters.
    if (pattern.starts_with(std::string(kConsolePath) + "/"))
        return Json{{"200",
                     {{"description", "a file of the editor's console: its page, modules and style sheet"},
                      {"content",
                       {{"text/html", {{"schema", {{"type", "string"}}}}},
                        {"text/javascript", {{"schema", {{"type", "string"}}}}},
                        {"text/css", {{"schema", {{"type", "string"}}}}}}}}},
                    {"404", {{"description", "no such file"}}}};
    if (pattern.starts_with("/asset/"))
        return Json{
            {"200",
             {{"description", "the file"},
              {"content", {{"application/octet-stream", {{"schema", {{"type", "string"}, {"format", "binary"}}}}}}}}},
            {"404", {{"description", "no such file"}}}};
    // No value means the route is an ordinary one, and operation() goes on to wrap its result in
    // the envelope.
    return std::nullopt;
}

// A form with one file under `field`: the part's bytes as they are (any Blob or File of a
// client), under that name; other parts are read past.
Json formBody(std::string_view field, std::string_view what) {
    // `field` is used in three places that have to agree: the required list, the property, and the
    // encoding entry that sets the content type of that part. Other parts are not listed, and the
    // schema does not forbid them.
    return {{"required", true},
            {"content",
             {{"multipart/form-data",
               {{"schema",
                 {{"type", "object"},
                  {"required", {field}},
                  {"properties",
                   {{field,
                     {{"type", "string"},
                      {"format", "binary"},
                      {"contentMediaType", "application/octet-stream"},
                      {"description", what}}}}}}},
                {"encoding", {{field, {{"contentType", "application/octet-stream"}}}}}}}}}};
}

// What is known of a route from its pattern: the schema of the envelope's "result", and the
// complete requestBody object, or no value when the route takes no body.
struct RouteDoc {
    Json result;
    std::optional<Json> body;
};

// The envelope routes outside the four content resources.
std::optional<RouteDoc> otherRoute(std::string_view pattern) {
    // Patterns are compared whole, parameters included, so renaming a route or its ":id" in the
    // router without changing it here leaves the route undescribed.
    if (pattern == "/upload/file")
        return RouteDoc{refTo("UploadAnswer"), formBody(kFileField, "the file, stored under the name it is sent with")};
    if (pattern == "/upload/image")
        return RouteDoc{refTo("ImageAnswer"),
                        formBody(kImageField, "a .jpg, .jpeg, .png, .webp or .gif image, stored under a new name")};
    // The body is JSON here, unlike the two form uploads above: only the object key is sent, and
    // the answer holds the signed fields for a form the browser posts itself.
    if (pattern == "/upload/policy")
        return RouteDoc{
            refTo("UploadPolicy"),
            Json{{"required", true}, {"content", {{"application/json", {{"schema", refTo("UploadPolicyRequest")}}}}}}};
    if (pattern == "/media/list") return RouteDoc{refTo("MediaPage"), std::nullopt};
    if (pattern == "/media/detail/:id") return RouteDoc{refTo("Media"), std::nullopt};
    if (pattern == "/media/update")
        return RouteDoc{refTo("Media"), Json{{"required", true},
                                             {"content", {{"application/json", {{"schema", refTo("MediaUpdate")}}}}}}};
    if (pattern == "/media/delete/:id") return RouteDoc{refTo("DeleteSummary"), std::nullopt};
    if (pattern == "/media/srcset") return RouteDoc{refTo("Srcset"), std::nullopt};
    if (pattern == "/search") return RouteDoc{refTo("SearchPage"), std::nullopt};
    // Both routes answer with an array of articles directly, without the list, total, page and
    // size members of the Page schemas.
    if (pattern == "/sync" || pattern == "/syncStatic")
        return RouteDoc{
            {{"type", "array"},
             {"description", "the articles as loaded, before the change; only the fields the run reads are filled"},
             {"items", refTo("Article")}},
            std::nullopt};
    // No value leaves the result unset, and operation() then writes the placeholder text
    // "undescribed" in its place.
    return std::nullopt;
}

// The editorial workflow's routes of a resource ("/article/draft/list", "/article/publish/:id"):
// the word after the resource names them.
std::string_view workflowWord(std::string_view pattern) {
    // For "/article/draft/list", dropping the leading slash gives "article/draft/list", the cut
    // after its first slash gives "draft/list", and the word is "draft". "/article/list" gives
    // "list", which is not among the six words, so the answer is empty and the route counts as an
    // ordinary one.
    std::string_view rest = pattern.substr(1);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    rest = rest.substr(slash + 1);
    const std::string_view word = rest.substr(0, rest.find('/'));
    // The match returns the literal from the list and not a piece of the pattern, so the result
    // does not depend on how long the pattern lives. A new workflow word needs an entry here as
    // well as a branch in workflowRoute.
    for (std::string_view w : {"draft", "workflow", "publish", "unpublish", "schedule", "preview"})
        if (word == w) return word;
    return {};
}

// The schema is moved into the body object; `required` is false only for noBody, where the body
// may be left out.
Json jsonBody(Json schema, bool required = true) {
    return {{"required", required}, {"content", {{"application/json", {{"schema", std::move(schema)}}}}}};
}

// No body is read; an empty one (or none) is what a client sends.
Json noBody() {
    // An empty object is described instead of no body at all, so that a client which sends "{}"
    // with its POST still matches the document.
    return jsonBody({{"type", "object"}, {"maxProperties", 0}, {"description", "nothing is read"}}, false);
}

// `word` is the segment after the resource and `action` the last fixed one; they are the same for
// "/article/publish/:id", and differ for "/article/draft/save", which gives "draft" and "save". A
// pair not known here gives no value, and operation() does not fall back to the ordinary list or
// delete answers for it.
std::optional<RouteDoc> workflowRoute(const RecordDoc& record, std::string_view word, std::string_view action) {
    const std::string schema(record.schema);
    // Saving a draft takes the record's own schema and answers with an id. The workflow member
    // that reading a draft adds belongs to the Draft schema and is not part of what is sent.
    if (word == "draft" && action == "save") return RouteDoc{refTo("ObjectId"), jsonBody(refTo(schema))};
    if (word == "draft" && action == "list") return RouteDoc{refTo(schema + "DraftPage"), std::nullopt};
    if (word == "draft" && action == "detail") return RouteDoc{refTo(schema + "Draft"), std::nullopt};
    if (word == "draft" && action == "delete")
        return RouteDoc{{{"type", "boolean"}, {"description", "true when a draft was there and is gone"}},
                        std::nullopt};
    if (word == "workflow") return RouteDoc{refTo("WorkflowState"), std::nullopt};
    if (word == "publish" || word == "unpublish")
        return RouteDoc{{{"type", "boolean"},
                         {"description",
                          "true when this call made the change; false when there was nothing to do "
                          "(already done, or another publish of the same draft under way)"}},
                        noBody()};
    if (word == "schedule") return RouteDoc{refTo("WorkflowState"), jsonBody(refTo("ScheduleRequest"))};
    // Must stand before the general preview case: "/article/preview/link" has the same word, and
    // would otherwise be described as answering with the record.
    if (word == "preview" && action == "link")
        return RouteDoc{refTo("PreviewLink"), jsonBody(refTo("PreviewLinkRequest"))};
    if (word == "preview") return RouteDoc{refTo(schema), std::nullopt};
    return std::nullopt;
}

// Describes one route under one method. The order of the steps counts: parameters are gathered
// first, then the result and body are chosen, and only then are the answers written, with an early
// return for routes outside the envelope. `token` says whether the route stands behind the token;
// it adds the security entry and the wording for a refused token.
Json operation(const http::Route& route, bool token) {
    const std::string_view pattern = route.pattern;
    Json op;
    // The method comes first so that GET and POST on the same path get different ids. GET with
    // "/article/detail/:id" becomes "GET_article_detail__id"; the double underscore comes from the
    // slash and the colon. Generated clients commonly name their functions after this id, so
    // changing the rule renames them.
    std::string id = route.method;
    for (char ch : pattern) id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    op["operationId"] = id;
    // Groups the operations by their first segment: "/article/list" gets the tag "article", and
    // "/" has an empty segment and gets "root".
    std::string_view tag = pattern.substr(1);
    tag = tag.substr(0, tag.find('/'));
    op["tags"] = {tag.empty() ? "root" : tag};

    Json params = Json::array();
    size_t at = 0;
    // Path parameters start with ":" or "*" and run to the next slash or the end of the pattern.
    // In "/article/detail/:id" the colon is at 16 and no slash follows, so the name is "id" and
    // `at` moves to the end, where the search finds nothing more.
    while ((at = pattern.find_first_of(":*", at)) != std::string_view::npos) {
        const size_t end = pattern.find('/', at);
        const std::string name(
            pattern.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1));
        // A parameter called exactly "id" is taken for a record's id and gets the 24-digit
        // pattern; parameters with other names are plain strings. Path parameters are always
        // marked as required, as OpenAPI demands.
        Json schema = name == "id" ? refTo("ObjectId") : Json{{"type", "string"}};
        params.push_back({{"name", name}, {"in", "path"}, {"required", true}, {"schema", std::move(schema)}});
        at = end == std::string_view::npos ? pattern.size() : end;
    }

    const RecordDoc* record = recordOf(pattern);
    const std::string_view action = actionOf(pattern);
    std::optional<Json> result;
    std::optional<Json> body;
    // Asked only for the content resources, so a route elsewhere that has "preview" as its second
    // segment is not taken for a workflow route.
    const std::string_view word = record ? workflowWord(pattern) : std::string_view();
    // The workflow case goes before the ordinary ones because their last segments overlap:
    // "/article/draft/list" also ends in "list" and would otherwise be given ArticlePage in place
    // of ArticleDraftPage.
    if (!word.empty()) {
        if (auto doc = workflowRoute(*record, word, action)) {
            result = std::move(doc->result);
            body = std::move(doc->body);
        }
        // The draft list takes the same three parameters as the ordinary list; they are added here
        // because the branch for ordinary lists is not reached once a workflow word is found.
        if (word == "draft" && action == "list") {
            params.push_back(queryParam("page", {{"type", "integer"}, {"default", 1}}, "page number, from 1"));
            params.push_back(queryParam("size", {{"type", "integer"}, {"default", 10}}, "drafts per page"));
            params.push_back(queryParam("query", {{"type", "string"}},
                                        "a JSON object of field filters on the draft's record, as for the list"));
        }
        // Only the route that shows the previewed record takes the link's token in the query;
        // "/article/preview/link", which makes the link, has "link" as its action and is left out.
        if (word == "preview" && action == "preview")
            params.push_back(queryParam("token", {{"type", "string"}}, "the preview link's token"));
    } else if (record && (action == "list" || action == "search")) {
        params.push_back(queryParam("page", {{"type", "integer"}, {"default", 1}}, "page number, from 1"));
        params.push_back(queryParam("size", {{"type", "integer"}, {"default", 10}}, "documents per page"));
        params.push_back(queryParam("query", {{"type", "string"}},
                                    "a JSON object of field filters (plain values only); \"key\" searches the title"));
        // A search answers with the same Page schema as a list, so both actions share this branch.
        result = refTo(std::string(record->schema) + "Page");
    } else if (record && action == "detail") {
        result = refTo(record->schema);
    } else if (record && action == "create") {
        // Creating answers with the id alone, not with the stored record; the body is added after
        // the chain, together with the one for update.
        result = refTo("ObjectId");
    } else if (record && action == "update") {
        result = refTo("UpdateSummary");
    } else if (record && action == "delete") {
        result = refTo("DeleteSummary");
    } else if (auto other = otherRoute(pattern)) {
        result = std::move(other->result);
        body = std::move(other->body);
    }
    // Create and update both take the whole record's schema as their body. This is separate from
    // the chain above because their results differ while their bodies are the same.
    if (record && word.empty() && (action == "create" || action == "update"))
        body = {{"required", true}, {"content", {{"application/json", {{"schema", refTo(record->schema)}}}}}};
    // An exception for articles alone: the other resources' detail routes are matched by the same
    // branch above but do not get the "type" parameter.
    if (pattern == "/article/detail/:id")
        params.push_back(queryParam("type", {{"type", "string"}, {"enum", {"category"}}},
                                    "\"category\": the id names a category, and the answer is its first article"));
    if (pattern == "/media/list") {
        params.push_back(queryParam("page", {{"type", "integer"}, {"default", 1}}, "page number, from 1"));
        params.push_back(queryParam("size", {{"type", "integer"}, {"default", 10}}, "records per page"));
        params.push_back(queryParam("type", {{"type", "string"}},
                                    "a MIME type (\"image/png\"), or a top-level type alone (\"image\")"));
    }
    // Both parameters are optional in the schema, since either one can name the image; OpenAPI's
    // parameter list has no way to say "one of these two".
    if (pattern == "/media/srcset") {
        params.push_back(queryParam("id", refTo("ObjectId"), "the image's media record"));
        params.push_back(queryParam("url", {{"type", "string"}},
                                    "or an address of the image or of one of its derivatives, or its path"));
    }
    if (pattern == "/search") {
        params.push_back(queryParam("q", {{"type", "string"}, {"maxLength", 256}},
                                    "the reader's words; every word must match; no operator syntax"));
        params.push_back(queryParam("page", {{"type", "integer"}, {"default", 1}}, "page number, from 1"));
        params.push_back(queryParam("size", {{"type", "integer"}, {"default", 10}, {"maximum", 100}}, "hits per page"));
        params.push_back(queryParam("resource", {{"type", "string"}, {"enum", {"article"}}, {"default", "article"}},
                                    "what is searched"));
        params.push_back(queryParam("cid", refTo("ObjectId"), "only the articles of this category"));
    }
    // Decided by the stages the route was registered with, not by its pattern, so a route that
    // gains or loses the idempotency stage changes its description without an edit here. The
    // answers that belong to the header are added further down under the same test.
    if (std::find(route.stages.begin(), route.stages.end(), kIdempotencyStage) != route.stages.end())
        params.push_back(
            {{"name", "Idempotency-Key"},
             {"in", "header"},
             {"required", false},
             {"schema", {{"type", "string"}, {"minLength", 1}, {"maxLength", 257}}},
             {"description",
              "runs the write once: a repeat with the same key and request gets the first answer again; "
              "the key with another request is refused with 422, a repeat while the first runs with 409"}});
    // The member is left out when nothing was gathered, so such routes do not carry an empty list.
    if (!params.empty()) op["parameters"] = std::move(params);
    if (body) op["requestBody"] = std::move(*body);
    // "bearer" has to match the key under securitySchemes in components(). Its empty array is the
    // list of scopes, which a bearer scheme of this kind does not need. A route without this
    // member is open, as the document sets no security for all routes.
    if (token) op["security"] = Json::array({{{"bearer", Json::array()}}});

    if (pattern == "/printr") {
        op["responses"] = {{"200", {{"description", "an empty body; two lines go to the service's standard error"}}}};
        return op;
    }
    // Routes that do not answer the envelope leave here, before the token header and the answers
    // added for stages and for POST, so operationsAnswer has to give their statuses in full.
    if (auto answer = operationsAnswer(pattern)) {
        op["responses"] = std::move(*answer);
        return op;
    }
    // A route without a described result still answers the envelope; the unit test of
    // the description names it.
    op["responses"] = jsonAnswer(
        token ? "the envelope; a refused token answers errorNo 401 (HTTP status 200)" : "the envelope",
        envelope(result ? std::move(*result) : Json{{"description", "undescribed"}}));
    Json& responses = op["responses"];
    const auto staged = [&route](std::string_view stage) {
        return std::find(route.stages.begin(), route.stages.end(), stage) != route.stages.end();
    };
    // A refused token is still an HTTP 200 in the envelope, so the header is described on the 200
    // answer and not on a 401.
    if (token)
        responses["200"]["headers"]["WWW-Authenticate"] = header("with a refused token (errorNo 401): JWT realm=REALM");
    if (staged(kConditionalStage)) {
        op["parameters"].push_back({{"name", "If-None-Match"},
                                    {"in", "header"},
                                    {"required", false},
                                    {"schema", {{"type", "string"}}},
                                    {"description", "tags of answers the client keeps; * matches any"}});
        responses["200"]["headers"]["ETag"] = header("a strong tag of the answer's bytes");
        responses["200"]["headers"]["Cache-Control"] = header("no-cache: keep it, and ask again with If-None-Match");
        responses["304"] = {{"description", "the answer is the one the client holds (If-None-Match named its tag)"},
                            {"headers", {{"ETag", header("the current tag")}}}};
    }
    // The answers below carry real HTTP error statuses, yet their body has the same Failure shape
    // that a failed envelope has, so a client can read both with one type.
    const Json failure = {{"application/json", {{"schema", refTo("Failure")}}}};
    const Json retryAfter = header("whole seconds to wait before sending it again", {{"type", "integer"}});
    // Only routes with the open-write stage can answer 429; Retry-After is in seconds, and the
    // same header is used for the 409 of a key that is still in use.
    if (staged(kOpenWriteStage))
        responses["429"] = {{"description", "more writes without a token from this address than the minute allows"},
                            {"headers", {{"Retry-After", retryAfter}}},
                            {"content", failure}};
    // These four statuses belong to the Idempotency-Key and nothing else in this document uses
    // them for an envelope route, apart from their matching errorNo values in Failure. A new one
    // would have to be added to the errorNo enum there too.
    if (staged(kIdempotencyStage)) {
        responses["400"] = {{"description", "an Idempotency-Key that is not 1 to 255 visible characters"},
                            {"content", failure}};
        responses["409"] = {{"description", "a request with the same Idempotency-Key is still running"},
                            {"headers", {{"Retry-After", retryAfter}}},
                            {"content", failure}};
        responses["422"] = {{"description", "the Idempotency-Key was used for another request"}, {"content", failure}};
        responses["503"] = {{"description",
                             "the Idempotency-Key could not be taken (the database does not answer); "
                             "nothing was written"},
                            {"content", failure}};
    }
    // Depends on the method alone, so it is described for each enveloped POST route, with or
    // without a token. The body is plain text and not a Failure, so a client must not parse it as
    // JSON.
    if (route.method == "POST")
        responses["413"] = {{"description",
                             "the body is larger than the route's limit (http.maxJsonBodyBytes, http.maxBodyBytes, or "
                             "http.maxOpenBodyBytes without a token); the connection is closed"},
                            {"content", {{"text/plain", {{"schema", {{"type", "string"}}}}}}}};
    return op;
}

// The included text is the initializer itself and the lone semicolon ends the statement, so it has
// to be a constant string holding JSON and no statement of its own. components() parses it each
// time the document is made.
constexpr const char* kContentEventSchema =
#include "content_event_schema.inc"
    ;

// What each webhook endpoint receives (webhooks.file): one content event per POST.
Json webhooks() {
    // Hides the function header() inside this one on purpose of shape: a request's header is a
    // parameter object with its name and "in" inside, where header() makes the nameless object
    // that stands in an answer's "headers".
    const auto header = [](const char* name, const char* what) {
        return Json{{"name", name},
                    {"in", "header"},
                    {"required", true},
                    {"description", what},
                    {"schema", {{"type", "string"}}}};
    };
    // These are requests the service sends, not routes it serves, so they stand under "webhooks"
    // and have no path. "contentEvent" is only a label; the address comes from the settings. "2XX"
    // is OpenAPI's form for the whole range from 200 to 299.
    return {{"contentEvent",
             {{"post",
               {{"summary", "a content write, signed the Standard Webhooks way"},
                {"parameters",
                 {header("webhook-id", "the event's id, the same on every try"),
                  header("webhook-timestamp", "seconds since the Unix epoch when this try was sent"),
                  header("webhook-signature", "v1, and the base64 HMAC-SHA256 of id.timestamp.body")}},
                {"requestBody",
                 {{"required", true}, {"content", {{"application/json", {{"schema", refTo("ContentEvent")}}}}}}},
                {"responses",
                 {{"2XX", {{"description", "accepted; any other answer (or none) is tried again later"}}}}}}}}}};
}

// Collects every schema the other functions refer to, and the security scheme. The order of the
// entries is only the order in the text: references are resolved by name, so Media can point to
// Focal before Focal is written.
Json components() {
    Json schemas;
    // Exactly 24 hexadecimal digits in either letter case; the anchors matter, since a JSON Schema
    // pattern otherwise matches anywhere inside a text.
    schemas["ObjectId"] = {{"type", "string"}, {"pattern", "^[0-9a-fA-F]{24}$"}};
    for (const auto& r : records()) schemas[std::string(r.schema)] = r.make();
    // For each record this adds two names to the one from the loop above: for Article, ArticleItem
    // for a listed document and ArticlePage for the answer around it. "total" counts all matches,
    // while "list" holds one page of them: 23 matches at size 10 make three pages, the last with 3
    // documents.
    for (const auto& r : records()) {
        const std::string item = std::string(r.schema) + "Item";
        schemas[item] = r.item();
        schemas[std::string(r.schema) + "Page"] = {
            {"type", "object"},
            {"required", {"list", "total", "page", "size"}},
            {"properties",
             {{"list", {{"type", "array"}, {"items", refTo(item)}}},
              {"total", {{"type", "integer"}, {"description", "documents that match the filter"}}},
              {"page", {{"type", "integer"}}},
              {"size", {{"type", "integer"}}}}}};
    }
    // The state of a stored draft, so "published" is not among its values; WorkflowState below
    // describes a record as a whole and has that value as well.
    schemas["Workflow"] = {
        {"type", "object"},
        {"properties",
         {{"state", {{"enum", {"draft", "scheduled", "pending"}}}},
          {"publishAt", {{"type", {"string", "null"}}, {"format", "date-time"}}},
          {"unpublishAt", {{"type", {"string", "null"}}, {"format", "date-time"}}},
          {"updatedAt", {{"type", "string"}, {"format", "date-time"}}},
          {"by", {{"type", "string"}, {"description", "the token id of the last save or schedule"}}}}}};
    // A draft is the record's schema and a required "workflow" member, joined by allOf, so a field
    // added to the record shows up in its draft without a change here. The reference to Workflow
    // must be kept in step with the entry above.
    for (const auto& r : records()) {
        const std::string draft = std::string(r.schema) + "Draft";
        schemas[draft] = {
            {"allOf",
             {refTo(r.schema),
              {{"type", "object"}, {"required", {"workflow"}}, {"properties", {{"workflow", refTo("Workflow")}}}}}}};
        schemas[draft + "Page"] = {{"type", "object"},
                                   {"required", {"list", "total", "page", "size"}},
                                   {"properties",
                                    {{"list", {{"type", "array"}, {"items", refTo(draft)}}},
                                     {"total", {{"type", "integer"}, {"description", "drafts that match the filter"}}},
                                     {"page", {{"type", "integer"}}},
                                     {"size", {{"type", "integer"}}}}}};
    }
    // "published" and "draft" are given beside "state" because both can be true at once, which is
    // the state called "pending".
    schemas["WorkflowState"] = {
        {"type", "object"},
        {"properties",
         {{"state",
           {{"enum", {"draft", "scheduled", "published", "pending"}},
            {"description", "scheduled: a draft with a publishAt; pending: published, with a draft"}}},
          {"published", {{"type", "boolean"}}},
          {"draft", {{"type", "boolean"}}},
          {"publishAt", {{"type", {"string", "null"}}, {"format", "date-time"}}},
          {"unpublishAt", {{"type", {"string", "null"}}, {"format", "date-time"}}}}}};
    // Only the id is required. Absent and null mean different things for the two times, so a
    // client generator must keep the two apart: sending null for a time the editor did not touch
    // would clear it.
    schemas["ScheduleRequest"] = {
        {"type", "object"},
        {"required", {"_id"}},
        {"description", "a time left out stays as it is; null clears it; any RFC 3339 offset is honoured"},
        {"properties",
         {{"_id", refTo("ObjectId")},
          {"publishAt", {{"type", {"string", "null"}}, {"format", "date-time"}}},
          {"unpublishAt", {{"type", {"string", "null"}}, {"format", "date-time"}}}}}};
    schemas["PreviewLinkRequest"] = {
        {"type", "object"},
        {"required", {"_id"}},
        {"properties",
         {{"_id", refTo("ObjectId")},
          {"ttl",
           {{"type", "integer"},
            {"minimum", 1},
            {"description", "seconds the link lives (default a day), at most workflow.previewMaxSeconds"}}}}}};
    schemas["PreviewLink"] = {{"type", "object"},
                              {"properties",
                               {{"token", {{"type", "string"}, {"description", "for GET /{resource}/preview?token="}}},
                                {"expiresAt", {{"type", "string"}, {"format", "date-time"}}}}}};
    // Builds on ArticleItem by name, so it depends on the Article row of records() keeping that
    // schema name. Highlights are offsets into "snippet": with the snippet "a red fox", the pair
    // [2, 5) covers "red". UTF-16 units are what JavaScript strings count in, so a character
    // outside the basic plane takes two.
    schemas["SearchHit"] = {
        {"allOf",
         {refTo("ArticleItem"),
          {{"type", "object"},
           {"required", {"score", "snippet", "highlights"}},
           {"properties",
            {{"score", {{"type", "number"}, {"description", "relevance, higher first; comparable within one answer"}}},
             {"snippet", {{"type", "string"}, {"description", "plain text around the matches (never markup)"}}},
             {"highlights",
              {{"type", "array"},
               {"description", "the matched spans of snippet as [start, end) in UTF-16 code units"},
               {"items",
                {{"type", "array"},
                 {"prefixItems", {{{"type", "integer"}}, {{"type", "integer"}}}},
                 {"minItems", 2},
                 {"maxItems", 2}}}}}}}}}}};
    // The same shape as the record pages, written out by hand because search is not a row of
    // records() and its items are SearchHit.
    schemas["SearchPage"] = {{"type", "object"},
                             {"required", {"list", "total", "page", "size"}},
                             {"properties",
                              {{"list", {{"type", "array"}, {"items", refTo("SearchHit")}}},
                               {"total", {{"type", "integer"}, {"description", "articles that match"}}},
                               {"page", {{"type", "integer"}}},
                               {"size", {{"type", "integer"}}}}}};
    schemas["DeleteSummary"] = {{"type", "object"}, {"properties", {{"DeletedCount", {{"type", "integer"}}}}}};
    schemas["UpdateSummary"] = {{"type", "object"},
                                {"properties",
                                 {{"MatchedCount", {{"type", "integer"}}},
                                  {"ModifiedCount", {{"type", "integer"}}},
                                  {"UpsertedCount", {{"type", "integer"}}},
                                  {"UpsertedID", {{"type", "null"}}}}}};
    schemas["UploadAnswer"] = {{"type", "object"},
                               {"properties",
                                {{"path", {{"type", "string"}, {"description", "below the working directory"}}},
                                 {"url", {{"type", "string"}, {"description", "publicBaseUrl and the path"}}}}}};
    // Has no name among the schemas: it is copied into both ImageAnswer and Media, so a change
    // here reaches the two of them.
    const Json derivative = {{"type", "object"},
                             {"properties",
                              {{"path", {{"type", "string"}}},
                               {"url", {{"type", "string"}}},
                               {"width", {{"type", "integer"}}},
                               {"height", {{"type", "integer"}}},
                               {"type", {{"type", "string"}, {"enum", {"webp", "jpeg", "png", "gif"}}}},
                               {"bytes", {{"type", "integer"}}}}}};
    // What an image upload answers. It is close to Media but not the same: the record's id is
    // called "id" here and "_id" there, and it can be missing, so a client must not count on
    // having it.
    schemas["ImageAnswer"] = {
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "below the working directory"}}},
          {"url", {{"type", "string"}, {"description", "publicBaseUrl and the path"}}},
          {"type", {{"type", "string"}, {"enum", {"image/jpeg", "image/png", "image/webp", "image/gif"}}}},
          {"bytes", {{"type", "integer"}}},
          {"width", {{"type", "integer"}, {"description", "as displayed, its orientation applied"}}},
          {"height", {{"type", "integer"}}},
          {"derivatives",
           {{"type", "array"},
            {"description", "smaller versions in WebP and the image's type, narrowest first"},
            {"items", derivative}}},
          {"id",
           {{"type", "string"}, {"description", "its media record; absent when the record could not be kept"}}}}}};
    schemas["Media"] = {
        {"type", "object"},
        {"description", "a stored upload; width, height and derivatives for images, alt and focal once set"},
        {"properties",
         {{"_id", refTo("ObjectId")},
          {"path", {{"type", "string"}}},
          {"url", {{"type", "string"}}},
          {"type", {{"type", "string"}, {"description", "MIME type"}}},
          {"bytes", {{"type", "integer"}}},
          {"width", {{"type", "integer"}}},
          {"height", {{"type", "integer"}}},
          {"derivatives", {{"type", "array"}, {"items", derivative}}},
          {"uploader", {{"type", "string"}, {"description", "the uploading token's id"}}},
          {"createTime", {{"type", "string"}, {"format", "date-time"}}},
          {"alt", {{"type", "string"}}},
          {"focal", refTo("Focal")}}}};
    // Both values lie between 0 and 1, so the point holds for each derivative whatever its size: x
    // 0.25 and y 0.5 is pixel 100, 150 in a version of 400 by 300. Both are required together, as
    // one alone names no point.
    schemas["Focal"] = {{"type", "object"},
                        {"description", "the subject's place, as fractions of the width and height from the top left"},
                        {"required", {"x", "y"}},
                        {"properties",
                         {{"x", {{"type", "number"}, {"minimum", 0}, {"maximum", 1}}},
                          {"y", {{"type", "number"}, {"minimum", 0}, {"maximum", 1}}}}}};
    schemas["MediaUpdate"] = {
        {"type", "object"},
        {"required", {"_id"}},
        {"properties", {{"_id", refTo("ObjectId")}, {"alt", {{"type", "string"}}}, {"focal", refTo("Focal")}}}};
    schemas["MediaPage"] = {{"type", "object"},
                            {"properties",
                             {{"list", {{"type", "array"}, {"items", refTo("Media")}}},
                              {"total", {{"type", "integer"}}},
                              {"page", {{"type", "integer"}}},
                              {"size", {{"type", "integer"}}}}}};
    // The two srcset texts list the same image in different types, so a page can offer WebP first
    // and fall back on the original's type.
    schemas["Srcset"] = {
        {"type", "object"},
        {"properties",
         {{"_id", refTo("ObjectId")},
          {"src", {{"type", "string"}, {"description", "the original's address"}}},
          {"width", {{"type", "integer"}}},
          {"height", {{"type", "integer"}}},
          {"alt", {{"type", "string"}}},
          {"srcset",
           {{"type", "string"}, {"description", "the versions of the original's type: \"URL 400w, URL 800w\""}}},
          {"webpSrcset", {{"type", "string"}, {"description", "the WebP versions, for <source type=\"image/webp\">"}}},
          {"sizes", {{"type", "string"}}}}}};
    schemas["UploadPolicyRequest"] = {
        {"type", "object"},
        {"description", "the member's name matches in any letter case"},
        {"properties", {{"Key", {{"type", "string"}, {"description", "the object key"}}}}}};
    schemas["UploadPolicy"] = {{"type", "object"},
                               {"properties",
                                {{"accessKeyId", {{"type", "string"}}},
                                 {"host", {{"type", "string"}, {"description", "where the browser posts the form"}}},
                                 {"key", {{"type", "string"}}},
                                 {"originPolicy", {{"type", "string"}}},
                                 {"policy", {{"type", "string"}, {"description", "originPolicy in Base64"}}},
                                 {"saveType", {{"type", "string"}, {"const", "obs"}}},
                                 {"signature", {{"type", "string"}}}}}};
    // The second alternative of every envelope. The errorNo list must hold each failure code the
    // service answers with and must not hold 200, or oneOf could no longer tell a failure from a
    // success. "result" may be null, a text or an object, so a client has to check errorNo before
    // it reads it.
    schemas["Failure"] = {{"type", "object"},
                          {"required", {"errorNo", "result", "errorDesc"}},
                          {"properties",
                           {{"errorNo",
                             {{"type", "integer"},
                              {"enum", {400, 401, 409, 422, 429, 500, 503}},
                              {"description",
                               "500: the handler failed; 401: a refused token; 429: too many writes "
                               "without a token; 400, 409, 422, 503: the Idempotency-Key"}}},
                            {"result",
                             {{"type", {"null", "string", "object"}},
                              {"description", "null; the fault's text with 系统异常; the token's state with 401"}}},
                            {"errorDesc", {{"type", "string"}, {"description", "the failure message"}}}}}};
    // Shared by the three probe routes. "checks" and "reasons" are maps whose keys are the names
    // of the checks, so additionalProperties describes their values and no names are fixed here.
    schemas["Probe"] = {
        {"type", "object"},
        {"properties",
         {{"status", {{"enum", {"up", "degraded", "down"}}}},
          {"checks", {{"type", "object"}, {"additionalProperties", {{"enum", {"up", "down", "timeout"}}}}}},
          {"reasons", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}}}}};
    // The change feed's events, from docs/content-event.schema.json.
    Json event = Json::parse(kContentEventSchema);
    // "$schema" and "$id" belong to a schema that stands alone: inside this document "$id" would
    // give the event a base address of its own. Erasing a key that is absent does nothing. Text
    // that is not valid JSON makes the parse above throw, and then no document is made at all.
    event.erase("$schema");
    event.erase("$id");
    schemas["ContentEvent"] = std::move(event);
    return {{"schemas", std::move(schemas)},
            {"securitySchemes",
             {{"bearer",
               {{"type", "http"},
                {"scheme", "bearer"},
                {"bearerFormat", "JWT"},
                {"description", "also accepted as the \"token\" URL parameter or the \"jwt\" cookie"}}}}}};
}

}  // namespace

// Turns the router's notation into OpenAPI's: "/article/detail/:id" becomes
// "/article/detail/{id}", and a "*" parameter gets the same braces. The name inside must equal the
// one operation() lists for the path, because OpenAPI ties the two together by name.
std::string OpenApiPath(std::string_view pattern) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Only a mark directly after a slash starts a parameter; a colon or star elsewhere in a
        // segment is copied as it is.
        const bool param = (pattern[i] == ':' || pattern[i] == '*') && i > 0 && pattern[i - 1] == '/';
        if (!param) {
            out += pattern[i];
            continue;
        }
        const size_t end = pattern.find('/', i);
        out += '{';
        out += pattern.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
        out += '}';
        // The loop's own ++i comes after this, so `i` is set one before the slash. In "/a/:id/b"
        // the parameter starts at 3 and the next slash is at 6: `i` becomes 5, then 6, and the
        // slash is copied on the next turn. At the end of the pattern the size ends the loop.
        i = end == std::string_view::npos ? pattern.size() : end - 1;
    }
    return out;
}

// Needs the routes, their stages and TokenRoutes to be filled in already, as it describes what it
// finds at the time of the call. Settings are optional: without them, or with empty ones, the
// title and version fall back to fixed words.
std::string OpenApiDocument(const Service& svc) {
    Json paths = Json::object();
    for (const auto& route : svc.Engine->Routes().Routes()) {
        std::string method = route->method;
        // OpenAPI's path items use lower-case method names. The copy is changed and route->method
        // left alone, because the lookup in TokenRoutes and the operationId use it as registered.
        for (auto& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The key is the method, one space and the router's own pattern, as in "GET
        // /article/list"; looking it up with the braces form of the path would miss routes with
        // parameters and describe them as open.
        const bool token = svc.TokenRoutes.contains(route->method + " " + route->pattern);
        // Indexing by path first puts the methods of one path side by side in one object, as
        // OpenAPI wants them.
        paths[OpenApiPath(route->pattern)][method] = operation(*route, token);
    }
    Json doc;
    // Has to stay the first member, with a value that holds no comma: OpenApiWithServer inserts
    // the servers after the first comma in the text.
    doc["openapi"] = "3.1.0";
    doc["info"] = {{"title", svc.Conf && !svc.Conf->Name.empty() ? svc.Conf->Name : "wren"},
                   {"version", svc.Conf && !svc.Conf->Version.empty() ? svc.Conf->Version : "dev"},
                   {"description",
                    "Content of the site as JSON: every answer but the operations routes is the "
                    "envelope {errorNo, result, errorDesc} with HTTP status 200."}};
    doc["paths"] = std::move(paths);
    doc["webhooks"] = webhooks();
    doc["components"] = components();
    // Written without spaces or line breaks. The dump throws on text that is not valid UTF-8,
    // which the name and version from the settings could bring in.
    return doc.dump();
}

// Picks the origin for the "servers" entry: the configured base if there is one, else the
// request's host, else "/". The result is never empty.
std::string OpenApiServerUrl(std::string_view publicBaseUrl, std::string_view host) {
    std::string_view base = publicBaseUrl;
    while (!base.empty() && (base.back() == '/' || base.back() == ' ')) base.remove_suffix(1);
    while (!base.empty() && base.front() == ' ') base.remove_prefix(1);
    // The setting is the base of uploaded files (".../asset"); the routes are at its origin.
    if (const size_t scheme = base.find("://"); scheme != std::string_view::npos) {
        // Searching from scheme + 3 steps over the two slashes of "://", so the next slash found
        // is the start of the path: a base that ends in "/asset" loses that part and keeps scheme,
        // host and port. With no path the search gives npos and the whole base stays.
        base = base.substr(0, base.find('/', scheme + 3));
    }
    // A base of only spaces and slashes has been trimmed to nothing by now and counts as unset.
    if (!base.empty()) return std::string(base);
    // Only what a host and port can hold: the header is the caller's text.
    const bool plain = !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char ch) {
        // Brackets and colons are let through for IPv6 addresses and ports. A slash, a space, a
        // quote, "@" or "?" makes the whole host unusable, and it is dropped rather than trimmed.
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == ':' || ch == '[' ||
               ch == ']' || ch == '_';
    });
    return plain ? "http://" + std::string(host) : "/";
}

std::string OpenApiWithServer(std::string_view doc, std::string_view url) {
    // The document is an object whose first member is "openapi": the entry goes right after it.
    const size_t at = doc.find(',');
    // Text that is not an object, or has no comma to insert after, is given back unchanged instead
    // of being broken.
    if (!doc.starts_with("{") || at == std::string_view::npos) return std::string(doc);
    Json servers = Json::array({{{"url", url}}});
    // For a document that starts {"openapi":"3.1.0","info": the first comma is the one before
    // "info", so the result reads {"openapi":"3.1.0","servers":[...],"info": and the rest follows
    // as it was. The url goes through dump(), which escapes quotes and backslashes in it.
    return std::string(doc.substr(0, at + 1)) + "\"servers\":" + servers.dump() + "," + std::string(doc.substr(at + 1));
}

}  // namespace wren::api
