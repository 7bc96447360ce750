#include <gtest/gtest.h>

#include <cmath>

#include "comm/nats.hpp"
#include "comm/nats_config.hpp"

using namespace wren::comm;
using namespace std::chrono_literals;

// Records encode compact, with their field names as keys in declared order; durations in nanoseconds.
TEST(CommEnvelope, RecordEncoding) {
    EXPECT_EQ(*EncodeJson(NatsResponse{200, "", "\"x\""}), R"({"ErrorNo":200,"ErrorDesc":"","Result":"\"x\""})");
    EXPECT_EQ(*EncodeJson(SetConfiger{"k", "v", ""}), R"({"Name":"k","Value":"v","DevValue":""})");
    EXPECT_EQ(*EncodeJson(ReqConfiger{"a<b"}), R"({"Name":"a\u003cb"})");
    const ReqPackApi pack{JsonValue(Json{{"b", 1}, {"a", Json::array({true, nullptr})}}), "svc.x", 5s};
    EXPECT_EQ(*EncodeJson(pack), R"({"Payload":{"a":[true,null],"b":1},"Subject":"svc.x","Timeout":5000000000})");
}

// A value that has no JSON form fails to encode, and the failure travels with the value.
TEST(CommEnvelope, UnencodableValue) {
    const JsonValue v(Json(NAN));
    ASSERT_FALSE(v.Encoded());
    EXPECT_FALSE(EncodeJson(ReqPackApi{v, "s", 1s}));
}

struct EnvelopeCase {
    const char* name;
    std::string body;
    bool ok;
    std::string errorText;  // when !ok and the failure is the envelope's own
};

// The requester's rules: only ErrorNo 200 succeeds, keys match in any case, unknown keys are ignored.
TEST(CommEnvelope, DecodeEnvelopeTable) {
    const EnvelopeCase cases[] = {
        {"success", R"({"ErrorNo":200,"ErrorDesc":"","Result":"\"v\""})", true, ""},
        {"empty object fails with empty text", "{}", false, ""},
        {"failure carries ErrorDesc", R"({"ErrorNo":400,"ErrorDesc":"no such name","Result":""})", false,
         "no such name"},
        {"lower-case keys", R"({"errorno":400,"errordesc":"low"})", false, "low"},
        {"upper-case keys", R"({"ERRORNO":200,"RESULT":"1"})", true, ""},
        {"unknown keys ignored", R"({"ErrorNo":200,"Other":[1,2],"Result":"1"})", true, ""},
        {"zero is failure", R"({"ErrorNo":0,"ErrorDesc":"zero"})", false, "zero"},
    };
    for (const auto& c : cases) {
        const auto st = DecodeEnvelope(c.body, {});
        EXPECT_EQ(st.has_value(), c.ok) << c.name;
        if (!c.ok && !st) {
            EXPECT_EQ(st.error().Text(), c.errorText) << c.name;
        }
    }
}

// Bodies that are not an envelope give the decoder's error: the "+TERM" of a refused payload among them.
TEST(CommEnvelope, UndecodableBodies) {
    for (const char* body : {"+TERM", "", "[1]", R"({"ErrorNo":"200"})", R"({"ErrorNo":200.5})", "{\"ErrorNo\":200"}) {
        const auto st = DecodeEnvelope(body, {});
        ASSERT_FALSE(st) << body;
        EXPECT_FALSE(st.error().Text().empty()) << body;
    }
}

// With a receiver, Result decodes into it: null leaves it unchanged, an empty Result fails.
TEST(CommEnvelope, ResultIntoReceiver) {
    std::string out = "before";
    auto into = [&](std::string_view r) { return DecodeJsonText(r, out); };
    EXPECT_TRUE(DecodeEnvelope(R"({"ErrorNo":200,"Result":"null"})", into));
    EXPECT_EQ(out, "before");
    EXPECT_FALSE(DecodeEnvelope(R"({"ErrorNo":200,"Result":""})", into));
    EXPECT_TRUE(DecodeEnvelope(R"({"ErrorNo":200,"Result":"\"a\\\"b\""})", into));
    EXPECT_EQ(out, "a\"b");
    EXPECT_FALSE(DecodeEnvelope(R"({"ErrorNo":200,"Result":"42"})", into));
}

// The replier's envelope: 400 with the error text, null for no value, the value's JSON otherwise.
TEST(CommEnvelope, EnvelopeOfOutcome) {
    const auto failed = EnvelopeOf(std::unexpected(wren::Error("boom")));
    EXPECT_EQ(*EncodeJson(failed), R"({"ErrorNo":400,"ErrorDesc":"boom","Result":""})");
    EXPECT_EQ(*EncodeJson(EnvelopeOf(std::optional<JsonValue>())), R"({"ErrorNo":200,"ErrorDesc":"","Result":"null"})");
    EXPECT_EQ(*EncodeJson(EnvelopeOf(std::optional<JsonValue>(JsonValue(std::string("v"))))),
              R"({"ErrorNo":200,"ErrorDesc":"","Result":"\"v\""})");
    EXPECT_EQ(EnvelopeOf(std::optional<JsonValue>(JsonValue(Json(INFINITY)))).Result, "");
}

// A field of the wrong type fails the decoding, yet the fields after it are still filled.
TEST(CommEnvelope, WrongTypeGoesOn) {
    SetConfiger s;
    const auto st = DecodeJsonText(R"({"Name":1,"Value":"v","devvalue":"d"})", s);
    EXPECT_FALSE(st);
    EXPECT_EQ(s.Value, "v");
    EXPECT_EQ(s.DevValue, "d");
}

// The first duration among the trailing values wins; other values are skipped.
TEST(CommEnvelope, TimeoutOption) {
    EXPECT_EQ(TimeoutOption(5s), 5s);
    EXPECT_EQ(TimeoutOption(5s, std::string("x"), 2s, 3s), 2s);
    EXPECT_EQ(TimeoutOption(5s, 42, 250ms), 250ms);
    EXPECT_EQ(TimeoutOption(5s, "text", 7), 5s);
}
