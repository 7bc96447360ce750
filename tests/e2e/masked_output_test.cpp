// Secrets a client or an operator hands the service never reach its standard output:
// the token of a request's query, the password of the bus URL.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/wren_service.hpp"

using namespace wren::e2e;
using namespace std::chrono_literals;

namespace {

// The first run of `length` characters of `secret` that `text` holds; empty when none.
std::string leakedRun(const std::string& text, const std::string& secret, size_t length) {
    for (size_t i = 0; i + length <= secret.size(); ++i) {
        if (text.find(secret.substr(i, length)) != std::string::npos) return secret.substr(i, length);
    }
    return {};
}

}  // namespace

// A token given as the query parameter, wherever it stands and however its name is
// written, is used by the token check but shows on no line: the access line masks it.
TEST(MaskedOutput, QueryTokenNeverPrinted) {
    WREN_START_SERVICE(svc, "mask_query");
    const std::string token = EditorToken();
    const auto created = svc.Http().Post("/category/create?token=" + token, R"({"name":"masked"})");
    ASSERT_TRUE(created);
    EXPECT_EQ(nlohmann::json::parse(created->body)["errorNo"], 200) << created->body;  // the token was read
    for (const std::string& query : {"page=1&token=" + token + "&size=2", "%74oken=" + token, "TOKEN=" + token,
                                     "x=1;token=" + token, "token=" + token + ";x=1&end=1"}) {
        ASSERT_TRUE(svc.Http().Get("/category/list?" + query)) << query;
    }
    ASSERT_TRUE(svc.WaitForStdout("token=******&end=1", 10s)) << svc.Stdout();
    const std::string out = svc.Stdout();
    EXPECT_NE(out.find("\"/category/create?token=******\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"/category/list?page=1&token=******&size=2\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"/category/list?%74oken=******\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"/category/list?token=******&end=1\"\n"), std::string::npos) << out;
    EXPECT_EQ(leakedRun(out, token, 6), "") << out;
}

// A bus password holding "/", "?", "#", "@" and ":" is masked whole on every start-up line
// that shows the URL, while the client connects with it.
TEST(MaskedOutput, BusPasswordNeverPrinted) {
    WREN_REQUIRE_STACK();
    const std::string password = "Qz/9?kv#Wm@Lx:r7";
    const std::string hostPort = StackNats().substr(std::string_view("nats://").size());
    WrenExtras extras;
    extras.env["NATS"] = "nats://editor:" + password + "@" + hostPort;
    auto svc = WrenService::Start("mask_bus", std::move(extras));
    ASSERT_TRUE(svc) << "wren did not start";
    const std::string out = svc->Stdout();
    const std::string shown = "nats://editor:******@" + hostPort + "\n";
    EXPECT_NE(out.find("NATS URL => " + shown), std::string::npos) << out;
    EXPECT_NE(out.find("conning to nats ====>  " + shown), std::string::npos) << out;
    EXPECT_NE(out.find(" nats bus Connected: " + shown), std::string::npos) << out;
    EXPECT_EQ(leakedRun(out + svc->Stderr(), password, 3), "") << out;
}
