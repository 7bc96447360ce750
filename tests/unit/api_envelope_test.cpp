// The envelope's exact bytes, the value encoding and the coded errors.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "../support/captured_stdout.hpp"
#include "api/controller.hpp"

namespace wren {
namespace {

struct Item {
    std::string name;
    int sort;
};
void WriteJson(json::Writer& w, const Item& i) {
    w.BeginObject().Key("name").String(i.name).Key("sort").Int(i.sort).EndObject();
}

// The envelope constructors give exactly these bytes.
TEST(Envelope, ConstructorBytes) {
    EXPECT_EQ(api::NewOkResult(5).Json(), R"({"errorNo":200,"result":5,"errorDesc":""})");
    EXPECT_EQ(api::NewFailResult("id错误").Json(), R"({"errorNo":500,"result":null,"errorDesc":"id错误"})");
    EXPECT_EQ(api::NewFailResultWithData("系统异常", "boom").Json(),
              R"({"errorNo":500,"result":"boom","errorDesc":"系统异常"})");
    EXPECT_EQ(api::NewFailResultWithCode("gone", 410).Json(), R"({"errorNo":410,"result":null,"errorDesc":"gone"})");
    // The HTML-sensitive characters are escaped in every text.
    EXPECT_EQ(api::NewFailResultWithData("<a&b>", "x<y").Json(),
              R"({"errorNo":500,"result":"x\u003cy","errorDesc":"\u003ca\u0026b\u003e"})");
    EXPECT_EQ(api::NewFailResult("m").Text(), "m");
}

// Values of every supported kind encode as JSON; references to nothing are null.
TEST(Envelope, ValueEncoding) {
    std::shared_ptr<Item> none;
    std::optional<int> empty;
    const Item* nullItem = nullptr;
    EXPECT_EQ(api::EncodeValue(none).text, "null");
    EXPECT_EQ(api::EncodeValue(empty).text, "null");
    EXPECT_EQ(api::EncodeValue(nullItem).text, "null");
    EXPECT_EQ(api::EncodeValue(nullptr).text, "null");
    EXPECT_EQ(api::EncodeValue(std::vector<Item>{{"a", 1}, {"b", 2}}).text,
              R"([{"name":"a","sort":1},{"name":"b","sort":2}])");
    EXPECT_EQ(api::EncodeValue(std::map<std::string, int>{{"b", 2}, {"a", 1}}).text, R"({"a":1,"b":2})");
    EXPECT_EQ(api::EncodeValue(std::vector<int>{}).text, "[]");
    EXPECT_EQ(api::EncodeValue(1.5).text, "1.5");
    EXPECT_EQ(api::EncodeValue(true).text, "true");
    EXPECT_EQ(api::EncodeValue(std::make_shared<Item>(Item{"c", 3})).text, R"({"name":"c","sort":3})");
    EXPECT_EQ(api::EncodeValue(api::HTTPError{401, "no"}).text, R"({"code":401,"message":"no"})");
}

// Replies built from results, errors and coded errors keep what the wrapper decides on.
TEST(Envelope, ReplyConversions) {
    api::Reply fromResult = Result<int>(7);
    EXPECT_EQ(fromResult.Value()->text, "7");
    EXPECT_FALSE(fromResult.HasError());
    api::Reply fromFail = Fail("bad");
    EXPECT_EQ(fromFail.ErrorText(), "bad");
    EXPECT_EQ(fromFail.CodedError(), nullptr);
    api::Reply coded = api::NewError("m");
    ASSERT_NE(coded.CodedError(), nullptr);
    EXPECT_EQ(coded.CodedError()->Code, 500);
    api::Reply nothing;
    EXPECT_FALSE(nothing.Value().has_value());
    EXPECT_FALSE(nothing.HasError());
}

// NewLogWithError logs the caller's file, line and function with the error text and gives code 500.
TEST(Envelope, NewLogWithErrorNamesTheCaller) {
    ::testing::internal::CaptureStdout();
    const int line = __LINE__ + 1;
    const api::HTTPError e = api::NewLogWithError(Error("policy failed"));
    const std::string out = test::CapturedStdout();
    EXPECT_EQ(e.Code, 500);
    EXPECT_EQ(e.Message, "policy failed");
    EXPECT_NE(out.find("api_envelope_test.cpp:" + std::to_string(line)), std::string::npos) << out;
    EXPECT_NE(out.find("TestBody"), std::string::npos) << out;
    EXPECT_NE(out.find("policy failed"), std::string::npos) << out;
}

}  // namespace
}  // namespace wren
