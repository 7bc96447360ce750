// The browser upload policy: what a browser may post straight to the object store, signed
// with the secret key, which never leaves the service.
#include <ctime>

#include <fmt/format.h>

#include "api/search_text.hpp"
#include "api/service.hpp"
#include "api/upload.hpp"
#include "db/model/body.hpp"
#include "util/ascii.hpp"
#include "util/crypto.hpp"

namespace wren::api {
namespace {

// Counted from the moment of the request, so each answered policy expires ten minutes after it was
// signed.
constexpr auto kPolicyLifetime = std::chrono::seconds(600);

// Inside the quotes of the policy: quotes, backslashes and control characters escaped.
void appendQuoted(std::string& out, std::string_view s) {
    // The surrounding quotes are written here too, so callers pass bare text, for names as well as
    // values.
    out += '"';
    for (const char ch : s) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(ch) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned>(ch));
                else out += ch;
        }
    }
    out += '"';
}

std::string utcStamp(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // UTC, because the stamp ends in Z. tm_year counts from 1900 and tm_mon from 0, so January
    // 2030 arrives as 130 and 0 and prints as 2030-01.
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

// Every condition is followed by a comma, the last one too: that is the policy's form.
std::string policyText(std::string_view bucket, std::string_view key, std::chrono::system_clock::time_point expiry) {
    std::string out = "{\"expiration\":\"" + utcStamp(expiry) + "\",";
    out += "\"conditions\":[";
    const auto condition = [&out](std::string_view name, std::string_view value) {
        out += '{';
        appendQuoted(out, name);
        out += ':';
        appendQuoted(out, value);
        out += "},";
    };
    // Each call appends one object: a key of a.png adds {"key":"a.png"}, to the list.
    condition("x-obs-acl", "public-read");
    if (!bucket.empty()) condition("bucket", bucket);
    condition("key", key);
    // Exactly one bucket condition is written: the exact name above when there is one, this prefix
    // form otherwise.
    if (bucket.empty()) out += "[\"starts-with\", \"$bucket\", \"\"],";
    out += "]}";
    return out;
}

// The object key of the body: the last member named "Key" in any letter case; null leaves it.
Result<std::string> bodyKey(std::string_view body) {
    // Stays empty when the body has no such member or only a null one; that is no error here, and
    // the caller refuses the empty key.
    std::string key;
    const Status read = model::ReadBodyMembers(body, [&key](std::string_view name) -> model::MemberValue {
        if (!ascii::EqualFold(name, "key")) return {};
        return [&key](nlohmann::json& value) -> Status {
            if (value.is_null()) return {};
            // Checked first, because get<std::string>() throws on a number, an object or any other
            // non-text value.
            if (!value.is_string()) return Fail("the key must be a text");
            key = value.get<std::string>();
            return {};
        };
    });
    if (!read) return Fail(read.error());
    return key;
}

}  // namespace

void WriteJson(json::Writer& w, const ObsUploadPolicy& p) {
    w.BeginObject();
    w.Key("accessKeyId").String(p.accessKeyId);
    w.Key("host").String(p.host);
    w.Key("key").String(p.key);
    w.Key("originPolicy").String(p.originPolicy);
    w.Key("policy").String(p.policy);
    w.Key("saveType").String(p.saveType);
    w.Key("signature").String(p.signature);
    w.EndObject();
}

Result<ObsClient> CreateObsClient() {
    const conf::AppConf* app = conf::AppConfig();
    // A missing configuration and a blank endpoint give the same failure; the null test must come
    // first, as the second test reads through the pointer.
    if (!app || TrimUnicodeSpace(app->Obs.Endpoint).empty()) return Fail("object storage endpoint is not set");
    return ObsClient{app->Obs.AccessKeyId, app->Obs.SecrateKey, app->Obs.Endpoint};
}

// The result depends on the arguments alone: the clock is read by the caller, so equal inputs give
// an equal signature.
ObsUploadPolicy SignObsUploadPolicy(const ObsClient& client, std::string_view bucket, std::string_view key,
                                    std::chrono::system_clock::time_point expiry) {
    ObsUploadPolicy p;
    p.accessKeyId = client.AccessKeyId;
    p.host = fmt::format("https://{}.{}", bucket, client.Endpoint);
    p.key = std::string(key);
    p.originPolicy = policyText(TrimUnicodeSpace(bucket), TrimUnicodeSpace(key), expiry);
    p.policy = crypto::Base64StdEncode(p.originPolicy);
    // The signature covers the Base64 text, not the JSON, so the policy must be encoded before
    // this step and stay unchanged after it.
    const auto mac = crypto::HmacSha1(client.SecrateKey, p.policy);
    // The digest is raw bytes and may contain zeros, hence the explicit length; its 20 bytes
    // become 28 Base64 characters.
    p.signature = crypto::Base64StdEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
    p.saveType = "obs";
    return p;
}

Reply UploadPolicy(http::Context& c, ApiSession& s) { return ServiceObsUploadPolicy(c, s); }

Reply ServiceObsUploadPolicy(http::Context& c, ApiSession& s) {
    auto key = bodyKey(c.Body());
    if (!key) return NewError("参数解析错误!");
    // White space alone counts as empty, and a missing or null member ends here too.
    if (TrimUnicodeSpace(*key).empty()) return NewError("上传文件的key不能为空");
    auto client = CreateObsClient();
    // The failure's own text is replaced by a fixed message, as with an unreadable body above.
    if (!client) return NewError("创建ObsClient 失败!");
    return Ok(SignObsUploadPolicy(*client, s.Svc->Conf->Obs.Bucket, *key,
                                  std::chrono::system_clock::now() + kPolicyLifetime));
}

}  // namespace wren::api
