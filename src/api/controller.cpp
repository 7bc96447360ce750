#include "api/controller.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "api/jwt_token.hpp"
#include "http/middleware.hpp"
#include "log/log.hpp"
#include "util/console.hpp"
#include "util/stacktrace.hpp"

namespace wren::api {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr size_t kFaultDumpBytes = 64 * 1024;
constexpr std::string_view kNoPermission = "您没有权限";

// A fault inside the wrapper's work: report it and answer "系统异常"; the server goes on.
void recoverFault(http::Context& c, std::exception_ptr e) {
    const std::string value = http::FaultText(e);
    console::Println("recover success.");
    console::Println(value);
    std::string dump = stacktrace::Current(kFaultDumpBytes);
    console::WriteOut("buf " + dump + (dump.ends_with('\n') ? "" : "\n"));
    // Written last, replacing any body the handler had already made. The HTTP status stays 200,
    // and the failure shows in the envelope.
    WriteResult(c, 200, NewFailResultWithData("系统异常", value));
}

void respond(http::Context& c, Reply&& r) {
    // A coded error keeps its own number in errorNo, while a plain one gets 500 from
    // NewFailResult. Both travel under HTTP status 200.
    if (const HTTPError* he = r.CodedError()) return WriteResult(c, 200, NewFailResultWithCode(he->Message, he->Code));
    if (const Error* e = r.PlainError()) return WriteResult(c, 200, NewFailResult(e->Text()));
    if (r.Value()) return WriteResult(c, 200, HTTPResult{200, r.TakeValue(), ""});
    // Neither value nor error: nothing is written (status 200, empty body).
}

// The caller from the claims the token middleware stored; none without an "id" claim.
std::optional<JWTUser> userFromClaims(const http::Context& c) {
    // Nothing stored and a stored null pointer both count as no caller.
    const auto* stored = c.GetAs<std::shared_ptr<const nlohmann::json>>(kClaimsKey);
    if (!stored || !*stored) return std::nullopt;
    const nlohmann::json& claims = **stored;
    const auto id = claims.find("id");
    if (id == claims.end() || id->is_null()) return std::nullopt;
    // Claims of the wrong type make this throw; the wrappers call it inside their try block, so
    // the request is answered as a fault.
    return token::Identity(claims, true);
}

}  // namespace

namespace {

// {"errorNo":n,"result":   and   ,"errorDesc":"..."}
void appendHead(std::string& out, int32_t errorNo) {
    // CachedReads recognises a success by the exact opening {"errorNo":200, so member order and
    // spacing here must stay in step with its kSuccessHead.
    out += R"({"errorNo":)";
    json::Writer(out).Int(errorNo);
    out += R"(,"result":)";
}
void appendTail(std::string& out, std::string_view desc) {
    out += R"(,"errorDesc":)";
    json::Writer(out).String(desc);
    out += '}';
}

}  // namespace

std::string EnvelopeHead(int32_t errorNo) {
    std::string out;
    appendHead(out, errorNo);
    return out;
}

std::string EnvelopeTail(std::string_view desc) {
    std::string out;
    appendTail(out, desc);
    return out;
}

void HTTPResult::AppendJson(std::string& out) const {
    appendHead(out, ErrorNo);
    // Inserted as it stands, without escaping, so the text must already be one complete JSON
    // value. A text of [1] with errorNo 200 gives {"errorNo":200,"result":[1],"errorDesc":""}.
    out += Result.text;
    appendTail(out, ErrorDesc);
}

std::string HTTPResult::TakeJson() && {
    std::string head;
    appendHead(head, ErrorNo);
    // Takes over the result's own buffer and puts the envelope around it, sparing a second string
    // for a large answer. The result's text is spent afterwards.
    std::string out = std::move(Result.text);
    out.insert(0, head);
    appendTail(out, ErrorDesc);
    return out;
}

std::string HTTPResult::Json() const {
    std::string out;
    AppendJson(out);
    return out;
}

void WriteJson(json::Writer& w, const HTTPError& e) {
    w.BeginObject().Key("code").Int(e.Code).Key("message").String(e.Message).EndObject();
}

// The text null keeps the envelope valid JSON when there is no result to show.
HTTPResult NewFailResult(std::string desc) { return HTTPResult{500, RawJson{"null"}, std::move(desc)}; }
HTTPResult NewFailResultWithCode(std::string desc, int32_t code) {
    return HTTPResult{code, RawJson{"null"}, std::move(desc)};
}

HTTPError NewError(std::string desc) { return HTTPError{500, std::move(desc)}; }

HTTPError NewLogWithError(const Error& err, std::source_location caller) {
    log::WriteError(fmt::format("{}:{}=>{} {}", caller.file_name(), caller.line(), caller.function_name(), err.Text()),
                    caller);
    // The returned error carries only the message; file, line and function stay in the log.
    return HTTPError{500, err.Text()};
}

std::string Reply::ErrorText() const {
    if (const auto* he = CodedError()) return he->Message;
    if (const auto* e = PlainError()) return e->Text();
    return {};
}

void WriteResult(http::Context& c, int httpStatus, const HTTPResult& r) {
    c.Status(httpStatus);
    c.SetHeader("Content-Type", kJsonType);
    std::string& body = c.MutableBody();
    // Appending would otherwise continue whatever body was there before.
    body.clear();
    r.AppendJson(body);
}

void WriteResult(http::Context& c, int httpStatus, HTTPResult&& r) {
    c.Status(httpStatus);
    c.SetHeader("Content-Type", kJsonType);
    c.MutableBody() = std::move(r).TakeJson();
}

namespace {

// The one body of the wrappers: a session, the handler, its reply written, and a fault
// inside answered "系统异常". A token route's session holds the token's caller and its
// failures are printed; `admit`, when given, may refuse the caller before the handler
// (it writes the refusal itself).
using Admit = std::function<bool(http::Context&, const ApiSession&)>;
http::HandlerFunc wrap(Handler h, const Service& svc, bool tokenRoute, Admit admit = {}) {
    return [h = std::move(h), svc = &svc, tokenRoute, admit = std::move(admit)](http::Context& c) {
        try {
            ApiSession s{svc, tokenRoute ? userFromClaims(c) : std::nullopt};
            s.Request = &c;
            if (admit && !admit(c, s)) return;
            Reply r = h(c, s);
            if (tokenRoute && r.HasError()) console::Println(r.ErrorText());
            respond(c, std::move(r));
        } catch (...) {
            recoverFault(c, std::current_exception());
        }
    };
}

}  // namespace

http::HandlerFunc ResultWrapper(Handler h, const Service& svc) { return wrap(std::move(h), svc, false); }

http::HandlerFunc ResultJWTWrapper(Handler h, const Service& svc) { return wrap(std::move(h), svc, true); }

http::HandlerFunc ResultJWTWrapperKey(Handler h, const Service& svc, std::vector<std::string> keys) {
    return wrap(std::move(h), svc, true, [keys = std::move(keys)](http::Context& c, const ApiSession& s) {
        // Without a caller there is no key to compare: a fault, as for any missing identity.
        if (!keys.empty() && !s.User) throw std::runtime_error("permission check without a caller");
        if (s.User && std::find(keys.begin(), keys.end(), s.User->Key) != keys.end()) return true;
        WriteResult(c, 403, NewFailResult(std::string(kNoPermission)));
        c.Abort();
        return false;
    });
}

}  // namespace wren::api
