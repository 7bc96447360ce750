// The rules of retried writes: what a repeat with a key gets, and what counts as a key.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/idempotency.hpp"

namespace wren {
namespace {

using api::KeyHolder;
using api::KeyVerdict;

constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kLease = api::kIdempotencyLeaseMs;

TEST(IdempotencyKeys, Decision) {
    struct Case {
        const char* claim;
        std::optional<KeyHolder> holder;
        KeyVerdict want;
    };
    const Case cases[] = {
        // Nobody holds the key: run.
        {"no record", std::nullopt, KeyVerdict::Run},
        // The same request still running within its lease: refused, never run twice.
        {"running, fresh", KeyHolder{false, "fp", kNow - 1000}, KeyVerdict::InFlight},
        // Another request running under the key: the key was reused.
        {"running, fresh, other request", KeyHolder{false, "other", kNow - 1000}, KeyVerdict::Mismatch},
        // A request whose copy died gave no answer: after the lease a repeat runs.
        {"running, stale", KeyHolder{false, "fp", kNow - kLease}, KeyVerdict::TakeOver},
        // Stale whatever it was, since it never answered.
        {"running, stale, other request", KeyHolder{false, "other", kNow - kLease - 1}, KeyVerdict::TakeOver},
        // The same request done: its answer again.
        {"done, same", KeyHolder{true, "fp", kNow - 1000}, KeyVerdict::Replay},
        // Done long ago is still done: the lease holds only running records.
        {"done, same, old", KeyHolder{true, "fp", kNow - 10 * kLease}, KeyVerdict::Replay},
        // Another request under a done key: refused.
        {"done, different", KeyHolder{true, "other", kNow - 1000}, KeyVerdict::Mismatch},
    };
    for (const Case& c : cases) EXPECT_EQ(api::DecideKey(c.holder, "fp", kNow), c.want) << c.claim;
}

// Which answers a repeat gets again: the request's own, refusals of its input included;
// never a server fault, one too large to keep, or a failure while the database was away.
TEST(IdempotencyKeys, KeptAnswers) {
    const std::string ok = R"({"errorNo":200,"result":"65a0","errorDesc":""})";
    const std::string refused = R"({"errorNo":500,"result":null,"errorDesc":"id错误"})";
    struct Case {
        const char* claim;
        int status;
        std::string body;
        bool unreachable;
        bool want;
    };
    const Case cases[] = {
        {"a success", 200, ok, false, true},
        {"a success although a call failed meanwhile: its write is done", 200, ok, true, true},
        {"a refusal of the input", 200, refused, false, true},
        {"a failure while the database was away", 200, refused, true, false},
        {"a refusal with its own status", 401, R"({"errorNo":401,"result":null,"errorDesc":"x"})", false, true},
        {"a status without a body", 204, "", true, true},
        {"a server fault", 500, refused, false, false},
        {"an answer too large for a record", 200, std::string(api::kIdempotencyMaxAnswerBytes + 1, ' '), false, false},
    };
    for (const Case& c : cases) EXPECT_EQ(api::KeepAnswer(c.status, c.body, c.unreachable), c.want) << c.claim;
}

TEST(IdempotencyKeys, HeaderValue) {
    struct Case {
        const char* claim;
        std::string value;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        // A structured-field string, as the header is defined.
        {"quoted", R"("8e03978e-40d5-43e8-bc93-6894a57f9324")", "8e03978e-40d5-43e8-bc93-6894a57f9324"},
        // The bare text most clients send.
        {"bare", "8e03978e-40d5", "8e03978e-40d5"},
        // Escapes of a string are undone.
        {"escaped", R"("a\"b\\c")", R"(a"b\c)"},
        // An empty key is none.
        {"empty", "", std::nullopt},
        {"empty quoted", R"("")", std::nullopt},
        // A bad escape or a lone quote inside is not a string.
        {"bad escape", R"("a\x")", std::nullopt},
        {"inner quote", R"("a"b")", std::nullopt},
        // Control and non-ASCII bytes are refused.
        {"control", std::string("a\tb"), std::nullopt},
        {"non-ASCII", "kl\xc3\xa9", std::nullopt},
        // At most 255 characters.
        {"255", std::string(255, 'k'), std::string(255, 'k')},
        {"256", std::string(256, 'k'), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(api::ParseIdempotencyKey(c.value), c.want) << c.claim;
}

// A key is scoped to its method, route and caller; no split of the parts spells another.
TEST(IdempotencyKeys, Scope) {
    const std::string base = api::IdempotencyScopeId("POST", "/category/create", "editor", "k1");
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(base, api::IdempotencyScopeId("POST", "/category/create", "editor", "k1"));
    EXPECT_NE(base, api::IdempotencyScopeId("POST", "/article/create", "editor", "k1"));
    EXPECT_NE(base, api::IdempotencyScopeId("POST", "/category/create", "other", "k1"));
    EXPECT_NE(base, api::IdempotencyScopeId("DELETE", "/category/create", "editor", "k1"));
    EXPECT_NE(api::IdempotencyScopeId("POST", "/a", "bc", "k"), api::IdempotencyScopeId("POST", "/ab", "c", "k"));
}

// What counts as the same request: the whole target and the body's content; a streamed
// body by its sink's digest, whatever its type line (a form's boundary) says.
TEST(IdempotencyKeys, Fingerprint) {
    const auto fp = [](std::string_view target, std::string_view type, std::string_view body,
                       std::string_view sink = "", bool streamed = false) {
        return api::RequestFingerprint("POST", target, type, body, sink, streamed);
    };
    const std::string base = fp("/report/create", "application/json", R"({"a":1})");
    struct Row {
        const char* claim;
        std::string other;
        bool same;
    };
    const Row rows[] = {
        {"the same request", fp("/report/create", "application/json", R"({"a":1})"), true},
        {"a query", fp("/report/create?x=2", "application/json", R"({"a":1})"), false},
        {"an empty query", fp("/report/create?", "application/json", R"({"a":1})"), false},
        {"other bytes, same length", fp("/report/create", "application/json", R"({"a":2})"), false},
        {"another type", fp("/report/create", "text/plain", R"({"a":1})"), false},
        // Parts cannot shift into one another: the target's end is not the type's start.
        {"parts shifted", fp("/report/createa", "pplication/json", R"({"a":1})"), false},
    };
    for (const Row& r : rows) EXPECT_EQ(r.other == base, r.same) << r.claim;

    const std::string form = fp("/upload/image", "multipart/form-data; boundary=1", "", "form:ab", true);
    EXPECT_EQ(fp("/upload/image", "multipart/form-data; boundary=2", "", "form:ab", true), form) << "a new boundary";
    EXPECT_NE(fp("/upload/image", "multipart/form-data; boundary=1", "", "form:cd", true), form) << "other parts";
    EXPECT_NE(fp("/upload/image?x=1", "multipart/form-data; boundary=1", "", "form:ab", true), form) << "a query";
}

}  // namespace
}  // namespace wren
