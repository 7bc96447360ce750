#include <gtest/gtest.h>

#include <map>

#include "conf/env.hpp"
#include "util/redact.hpp"

using wren::conf::AppConf;

namespace {

struct Applied {
    AppConf conf;
    std::string lines;
};

Applied apply(const std::map<std::string, std::string>& env, AppConf c = {}) {
    const auto lookup = [&](const char* name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    };
    std::string lines = wren::conf::ApplyEnvironment(c, lookup);
    return {c, lines};
}

}  // namespace

// With no variable set the lines show the file's values, in order, the key masked.
TEST(ConfEnv, LinesWithoutVariables) {
    AppConf file;
    file.Configer.Mongo = "mongo-key";
    file.Configer.Redis = "redis-key";
    file.Jwt = {"realm", "s3cret", 24};
    file.Nats.Url = "nats://127.0.0.1:4222";
    file.PublicBaseUrl = "http://cdn/";
    EXPECT_EQ(apply({}, file).lines,
              "configer.Mongo=> mongo-key\n"
              "configer.REDIS=> redis-key\n"
              "conf.jwt=>Realm:realm,Key:******,TimeoutHour:24\n"
              "CONFIGER_JWT=> \n"
              "NATS URL => nats://127.0.0.1:4222\n"
              "IsRelease => false\n"
              "PublicBaseUrl => http://cdn/\n");
}

// Every variable replaces its field; the key stays masked in both jwt lines and the passwords of URLs are masked.
TEST(ConfEnv, VariablesOverrideTheFile) {
    const Applied a = apply({{"IGNORE_USER_TYPE", "TRUE"},
                             {"CONFIGER_MONGO", "m2"},
                             {"CONFIGER_REDIS", "r2"},
                             {"CONFIGER_JWT", "realm2#topsecret#48"},
                             {"NATS", "nats://user:p/w@10.0.0.1:4222,nats://user:p?w@10.0.0.2:4222"},
                             {"ISRELEASE", "true"},
                             {"PUBLIC_BASE_URL", "https://ed:pub#pw@pub/"}});
    EXPECT_TRUE(a.conf.IsIgnoreUserType);
    EXPECT_EQ(a.conf.Configer.Mongo, "m2");
    EXPECT_EQ(a.conf.Configer.Redis, "r2");
    EXPECT_EQ(a.conf.Jwt.Realm, "realm2");
    EXPECT_EQ(a.conf.Jwt.Key, "topsecret");
    EXPECT_EQ(a.conf.Jwt.TimeoutHour, 48);
    EXPECT_EQ(a.conf.Nats.Url, "nats://user:p/w@10.0.0.1:4222,nats://user:p?w@10.0.0.2:4222");
    EXPECT_TRUE(a.conf.IsRelease);
    EXPECT_EQ(a.conf.PublicBaseUrl, "https://ed:pub#pw@pub/");
    EXPECT_EQ(a.lines,
              "configer.Mongo=> m2\n"
              "configer.REDIS=> r2\n"
              "conf.jwt=>Realm:realm2,Key:******,TimeoutHour:48\n"
              "CONFIGER_JWT=> realm2#******#48\n"
              "NATS URL => nats://user:******@10.0.0.1:4222,nats://user:******@10.0.0.2:4222\n"
              "IsRelease => true\n"
              "PublicBaseUrl => https://ed:******@pub/\n");
    EXPECT_EQ(a.lines.find("topsecret"), std::string::npos);
    EXPECT_EQ(a.lines.find("w@"), std::string::npos);
}

// CONFIGER_JWT applies only with exactly three parts; hours that are no decimal number give 0.
TEST(ConfEnv, JwtVariableForms) {
    struct Case {
        const char* value;
        const char* realm;
        const char* key;
        int64_t hours;
        const char* rawLine;
    };
    const Case cases[] = {
        {"r#k#12", "r", "k", 12, "CONFIGER_JWT=> r#******#12\n"},
        {"r#k#x", "r", "k", 0, "CONFIGER_JWT=> r#******#x\n"},
        {"r#k#", "r", "k", 0, "CONFIGER_JWT=> r#******#\n"},
        {"r#k#-3", "r", "k", -3, "CONFIGER_JWT=> r#******#-3\n"},
        {"r#k", "file-realm", "file-key", 7, "CONFIGER_JWT=> r#******\n"},
        {"r#k#1#2", "file-realm", "file-key", 7, "CONFIGER_JWT=> r#******#2\n"},
        {"alone", "file-realm", "file-key", 7, "CONFIGER_JWT=> alone\n"},
    };
    for (const Case& tc : cases) {
        AppConf file;
        file.Jwt = {"file-realm", "file-key", 7};
        const Applied a = apply({{"CONFIGER_JWT", tc.value}}, file);
        EXPECT_EQ(a.conf.Jwt.Realm, tc.realm) << tc.value;
        EXPECT_EQ(a.conf.Jwt.Key, tc.key) << tc.value;
        EXPECT_EQ(a.conf.Jwt.TimeoutHour, tc.hours) << tc.value;
        EXPECT_NE(a.lines.find(tc.rawLine), std::string::npos) << a.lines;
        EXPECT_EQ(a.lines.find("file-key"), std::string::npos) << a.lines;
        EXPECT_EQ(a.lines.find("#k"), std::string::npos) << a.lines;
    }
}

// The flags follow their own rules: IGNORE_USER_TYPE only switches on, ISRELEASE wants exactly "true".
TEST(ConfEnv, FlagVariables) {
    struct Case {
        const char* name;
        const char* value;
        bool fromFile;
        bool expect;
    };
    const Case cases[] = {
        {"IGNORE_USER_TYPE", "TRUE", false, true}, {"IGNORE_USER_TYPE", "true", false, true},
        {"IGNORE_USER_TYPE", "false", true, true}, {"IGNORE_USER_TYPE", "1", false, false},
        {"ISRELEASE", "true", false, true},        {"ISRELEASE", "TRUE", true, false},
        {"ISRELEASE", "1", true, false},           {"ISRELEASE", "", true, true},
    };
    for (const Case& tc : cases) {
        AppConf file;
        file.IsIgnoreUserType = file.IsRelease = tc.fromFile;
        const Applied a = apply({{tc.name, tc.value}}, file);
        const bool got = std::string_view(tc.name) == "ISRELEASE" ? a.conf.IsRelease : a.conf.IsIgnoreUserType;
        EXPECT_EQ(got, tc.expect) << tc.name << "=" << tc.value;
    }
}

// Empty variables change nothing.
TEST(ConfEnv, EmptyVariablesKeepTheFile) {
    AppConf file;
    file.Configer = {"m", "r"};
    file.Nats.Url = "nats://h";
    file.PublicBaseUrl = std::string("p");  // a plain literal trips a false -Wrestrict in g++ 12 at -O3
    const Applied a = apply({{"CONFIGER_MONGO", ""}, {"CONFIGER_REDIS", ""}, {"NATS", ""}, {"PUBLIC_BASE_URL", ""}},
                            file);
    EXPECT_EQ(a.conf.Configer.Mongo, "m");
    EXPECT_EQ(a.conf.Configer.Redis, "r");
    EXPECT_EQ(a.conf.Nats.Url, "nats://h");
    EXPECT_EQ(a.conf.PublicBaseUrl, "p");
}
