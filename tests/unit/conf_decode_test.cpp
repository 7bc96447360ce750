/*
 * Decodes YAML texts into an AppConf and checks the result field by field or, for texts that must
 * fail, the complete error message. Most tests go through two helpers: one expects success and
 * returns the configuration, the other expects failure and returns the error text. The tables fix
 * which conversions between YAML values and field types are accepted, how keys are matched and how
 * errors name them. The last tests cover reading from a path and the optional list of keys that no
 * setting reads.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../support/temp_dir.hpp"
#include "conf/decode.hpp"

using wren::conf::AppConf;
using wren::conf::DecodeAppConf;

namespace {

// A failure is recorded here together with the text and the error, and a zero configuration is
// returned so that the caller's further checks still run. The error is read only when there is no
// value.
AppConf decoded(const std::string& yaml) {
    auto c = DecodeAppConf(yaml);
    EXPECT_TRUE(c.has_value()) << yaml << "\n" << (c ? "" : c.error().Text());
    return c ? *c : AppConf{};
}

// The reverse of decoded: an unexpected success is recorded and gives an empty text, which then
// matches none of the expected messages.
std::string failure(const std::string& yaml) {
    auto c = DecodeAppConf(yaml);
    EXPECT_FALSE(c.has_value()) << yaml;
    return c ? "" : c.error().Text();
}

}  // namespace

// An empty document, a null document and comments alone all decode to zero values.
TEST(ConfDecode, EmptyDocumentsGiveZeroValues) {
    // The four texts reach the decoder differently: no document at all, an explicit null, a
    // comment alone, and a document marker with nothing behind it.
    for (const char* yaml : {"", "~\n", "# nothing here\n", "---\n"}) {
        const AppConf c = decoded(yaml);
        EXPECT_EQ(c.Port, 0) << yaml;
        EXPECT_EQ(c.Name, "") << yaml;
        EXPECT_FALSE(c.IsRelease) << yaml;
        EXPECT_EQ(c.Jwt.TimeoutHour, 0) << yaml;
        EXPECT_EQ(c.Upload.Dir, "") << yaml;  // the working directory
        EXPECT_EQ(c.Http.DrainSecond, 0) << yaml;
        // The answer cache is off unless asked for.
        EXPECT_FALSE(c.Cache.Enabled) << yaml;
        // The size and the lifetime are exceptions to the zero values: without a setting they are
        // 67108864 bytes (64 << 20) and 60 seconds.
        EXPECT_EQ(c.Cache.MaxBytes, 64 << 20) << yaml;
        EXPECT_EQ(c.Cache.TtlSecond, 60) << yaml;
    }
}

// Every field is reachable under its own name inside its group.
TEST(ConfDecode, EveryFieldHasItsKey) {
    // Within a group the texts and numbers differ from each other, so a key wired to its
    // neighbour's field shows up as a wrong value. A new field needs a key in this text and a
    // check below.
    const AppConf c = decoded(R"(
name: wren
version: v1
saveType: disk
isRelease: true
isIgnoreUserType: true
publicBaseUrl: http://cdn/
jwt: {realm: r, key: k, timeoutHour: 24}
mysql: {dsn: m}
redis: {addr: a, password: p, db: 3}
log: {fileName: /tmp/app.log, level: -1, serviceName: svc}
port: 8080
mongo: {dsn: md, database: db}
configer: {mongo: cm, redis: cr}
nats: {url: nats://h, maxReconnect: -1, reconnDelaySecond: 2, osgconvStreamTopic: o, shadowStreamTopic: s,
       hdrProcStreamTopic: h, renderStreamTopic: rt}
obs: {bucket: b, accessKeyId: ak, secrateKey: sk, endpoint: e}
http: {host: 127.0.0.1, ioThreads: 2, workers: 8, headerTimeoutSecond: 30, maxHeaderBytes: 1024, maxBodyBytes: 2048, sessionKey: sess,
       drainSecond: 5}
upload: {dir: /srv/shared}
cache: {enabled: true, maxBytes: 4096, ttlSecond: 5}
)");
    EXPECT_EQ(c.Name, "wren");
    EXPECT_EQ(c.Version, "v1");
    EXPECT_EQ(c.SaveType, "disk");
    EXPECT_TRUE(c.IsRelease);
    EXPECT_TRUE(c.IsIgnoreUserType);
    EXPECT_EQ(c.PublicBaseUrl, "http://cdn/");
    EXPECT_EQ(c.Jwt.Realm, "r");
    EXPECT_EQ(c.Jwt.Key, "k");
    EXPECT_EQ(c.Jwt.TimeoutHour, 24);
    EXPECT_EQ(c.Mysql.DSN, "m");
    EXPECT_EQ(c.Redis.Addr, "a");
    EXPECT_EQ(c.Redis.Password, "p");
    EXPECT_EQ(c.Redis.Db, 3);
    EXPECT_EQ(c.Log.FileName, "/tmp/app.log");
    EXPECT_EQ(c.Log.Level, -1);
    EXPECT_EQ(c.Log.ServiceName, "svc");
    EXPECT_EQ(c.Port, 8080);
    EXPECT_EQ(c.Mongo.DSN, "md");
    EXPECT_EQ(c.Mongo.Database, "db");
    EXPECT_EQ(c.Configer.Mongo, "cm");
    EXPECT_EQ(c.Configer.Redis, "cr");
    EXPECT_EQ(c.Nats.Url, "nats://h");
    EXPECT_EQ(c.Nats.MaxReconnect, -1);
    EXPECT_EQ(c.Nats.ReconnDelaySecond, 2);
    EXPECT_EQ(c.Nats.OsgconvStreamTopic, "o");
    EXPECT_EQ(c.Nats.ShadowStreamTopic, "s");
    EXPECT_EQ(c.Nats.HdrProcStreamTopic, "h");
    EXPECT_EQ(c.Nats.RenderStreamTopic, "rt");
    EXPECT_EQ(c.Obs.Bucket, "b");
    EXPECT_EQ(c.Obs.AccessKeyId, "ak");
    // The key in the document is spelt `secrateKey` like the field; correcting one spelling alone
    // would leave the setting unread.
    EXPECT_EQ(c.Obs.SecrateKey, "sk");
    EXPECT_EQ(c.Obs.Endpoint, "e");
    EXPECT_EQ(c.Http.Host, "127.0.0.1");
    EXPECT_EQ(c.Http.IoThreads, 2);
    EXPECT_EQ(c.Http.Workers, 8);
    EXPECT_EQ(c.Http.HeaderTimeoutSecond, 30);
    EXPECT_EQ(c.Http.MaxHeaderBytes, 1024);
    EXPECT_EQ(c.Http.MaxBodyBytes, 2048);
    EXPECT_EQ(c.Http.SessionKey, "sess");
    EXPECT_EQ(c.Http.DrainSecond, 5);
    EXPECT_EQ(c.Upload.Dir, "/srv/shared");
    EXPECT_TRUE(c.Cache.Enabled);
    EXPECT_EQ(c.Cache.MaxBytes, 4096);
    EXPECT_EQ(c.Cache.TtlSecond, 5);
}

// Keys match without regard to letter case, at every level.
TEST(ConfDecode, KeysIgnoreLetterCase) {
    // The same settings in lower, upper and mixed case, with the group names changed along with
    // the keys inside them.
    for (const char* yaml : {"jwt: {realm: R, timeouthour: 5}\nport: 1", "JWT: {REALM: R, TIMEOUTHOUR: 5}\nPORT: 1",
                             "Jwt: {Realm: R, TimeoutHour: 5}\nPort: 1"}) {
        const AppConf c = decoded(yaml);
        // Only keys are matched without regard to case; the value keeps its own.
        EXPECT_EQ(c.Jwt.Realm, "R") << yaml;
        EXPECT_EQ(c.Jwt.TimeoutHour, 5) << yaml;
        EXPECT_EQ(c.Port, 1) << yaml;
    }
}

// Unknown keys are ignored, a null leaves the zero value, and a later duplicate key wins.
TEST(ConfDecode, UnknownNullAndDuplicateKeys) {
    // `name` and `NAME` count as the same key, which makes the second a duplicate. The null given
    // for jwt stands for a whole group and leaves all of its fields at zero, and the unknown keys
    // are passed over both at the top level and inside log.
    const AppConf c = decoded("extra: {deep: [1, 2]}\nport: ~\njwt: ~\nname: first\nNAME: second\nlog: {other: 1}\n");
    EXPECT_EQ(c.Port, 0);
    EXPECT_EQ(c.Jwt.Realm, "");
    EXPECT_EQ(c.Name, "second");
}

// Lenient conversions into number, flag and text fields.
TEST(ConfDecode, LenientConversions) {
    // The check is a function because the rows look at fields of different types.
    struct Case {
        const char* yaml;
        std::function<bool(const AppConf&)> holds;
    };
    // Quoting matters. A quoted number is a text whose prefix picks the base, so '017' is octal,
    // 1*8+7 = 15, while a plain 017 is the decimal number 17. Going into a text field, a plain
    // number is written out anew, so 0x1F becomes "31" and 1e3 becomes "1000", while a quoted
    // '0x1F' stays as it is. The rows with 2147483647, -2147483648 and -9223372036854775808 sit on
    // the last value that fits their field.
    const Case cases[] = {
        {"port: '8080'", [](const AppConf& c) { return c.Port == 8080; }},
        {"port: '-12'", [](const AppConf& c) { return c.Port == -12; }},
        {"port: '0x1F'", [](const AppConf& c) { return c.Port == 31; }},
        {"port: '0o17'", [](const AppConf& c) { return c.Port == 15; }},
        {"port: '0b101'", [](const AppConf& c) { return c.Port == 5; }},
        {"port: '017'", [](const AppConf& c) { return c.Port == 15; }},  // leading 0 alone: octal
        {"port: ''", [](const AppConf& c) { return c.Port == 0; }},
        {"port: 0x10", [](const AppConf& c) { return c.Port == 16; }},
        {"port: 017", [](const AppConf& c) { return c.Port == 17; }},  // a plain YAML number is decimal
        {"port: true", [](const AppConf& c) { return c.Port == 1; }},
        {"port: 8080.0", [](const AppConf& c) { return c.Port == 8080; }},
        {"port: 2147483647", [](const AppConf& c) { return c.Port == 2147483647; }},
        {"log: {level: -2147483648}", [](const AppConf& c) { return c.Log.Level == INT32_MIN; }},
        {"redis: {db: -9223372036854775808}", [](const AppConf& c) { return c.Redis.Db == INT64_MIN; }},
        {"isRelease: 1", [](const AppConf& c) { return c.IsRelease; }},
        {"isRelease: 0", [](const AppConf& c) { return !c.IsRelease; }},
        {"isRelease: 2.5", [](const AppConf& c) { return c.IsRelease; }},
        {"isRelease: 't'", [](const AppConf& c) { return c.IsRelease; }},
        {"isRelease: 'T'", [](const AppConf& c) { return c.IsRelease; }},
        {"isRelease: '1'", [](const AppConf& c) { return c.IsRelease; }},
        {"isRelease: 'True'", [](const AppConf& c) { return c.IsRelease; }},
        {"isRelease: F", [](const AppConf& c) { return !c.IsRelease; }},
        {"isRelease: ''", [](const AppConf& c) { return !c.IsRelease; }},
        {"name: 123", [](const AppConf& c) { return c.Name == "123"; }},
        {"name: 0x1F", [](const AppConf& c) { return c.Name == "31"; }},
        {"name: '0x1F'", [](const AppConf& c) { return c.Name == "0x1F"; }},
        {"name: true", [](const AppConf& c) { return c.Name == "1"; }},
        {"name: false", [](const AppConf& c) { return c.Name == "0"; }},
        {"name: 1.5", [](const AppConf& c) { return c.Name == "1.5"; }},
        {"name: 1e3", [](const AppConf& c) { return c.Name == "1000"; }},
        {"name: !!str 12", [](const AppConf& c) { return c.Name == "12"; }},
        {"name: yes", [](const AppConf& c) { return c.Name == "yes"; }},
        // The plain number forms of YAML's core schema, and near misses that stay texts.
        {"port: 0o17", [](const AppConf& c) { return c.Port == 15; }},
        {"port: +12", [](const AppConf& c) { return c.Port == 12; }},
        {"port: 1e2", [](const AppConf& c) { return c.Port == 100; }},
        {"port: .5e1", [](const AppConf& c) { return c.Port == 5; }},
        {"port: 5.", [](const AppConf& c) { return c.Port == 5; }},
        {"isRelease: -.Inf", [](const AppConf& c) { return c.IsRelease; }},
        {"isRelease: +.5", [](const AppConf& c) { return c.IsRelease; }},
        {"name: 1e", [](const AppConf& c) { return c.Name == "1e"; }},
        {"name: 0x", [](const AppConf& c) { return c.Name == "0x"; }},
        {"name: 0o8", [](const AppConf& c) { return c.Name == "0o8"; }},
        {"name: .", [](const AppConf& c) { return c.Name == "."; }},
        {"name: .iNf", [](const AppConf& c) { return c.Name == ".iNf"; }},
        {"name: -.nan", [](const AppConf& c) { return c.Name == "-.nan"; }},
        {"name: 1.2.3", [](const AppConf& c) { return c.Name == "1.2.3"; }},
    };
    for (const Case& tc : cases) {
        // Some rows expect zero or false, which an untouched configuration would give as well;
        // they still fail on a decoding error because decoded expects success itself.
        EXPECT_TRUE(tc.holds(decoded(tc.yaml))) << tc.yaml;
    }
}

// A value that cannot be converted is an error that names its key; every offending key is named.
TEST(ConfDecode, ConversionErrorsNameEachKey) {
    // `error` is the whole message, with the count in its first line and one starred line for each
    // key.
    struct Case {
        const char* yaml;
        const char* error;
    };
    // Keys are printed in lower case with their group in front, however the file spells them. The
    // number 2147483648 is one more than an int32 holds, and 9223372036854775808 one more than an
    // int64. '08' fails because the leading zero makes it octal, and 8 is no octal digit.
    // Sequences and mappings are named by type without their value. The last row shows that
    // decoding goes on after the first bad key and reports both.
    const Case cases[] = {
        {"port: abc",
         "1 error(s) decoding:\n\n* 'port' expected type 'int32', got unconvertible type 'string', value: 'abc'"},
        {"port: 99999999999",
         "1 error(s) decoding:\n\n* 'port' expected type 'int32', value '99999999999' is out of range"},
        {"port: '99999999999'",
         "1 error(s) decoding:\n\n* 'port' expected type 'int32', value '99999999999' is out of range"},
        {"log: {level: 2147483648}",
         "1 error(s) decoding:\n\n* 'log.level' expected type 'int32', value '2147483648' is out of range"},
        {"redis: {db: 9223372036854775808}",
         "1 error(s) decoding:\n\n* 'redis.db' expected type 'int64', value '9223372036854775808' is out of range"},
        {"port: 1.5",
         "1 error(s) decoding:\n\n* 'port' expected type 'int32', got unconvertible type 'float', value: '1.5'"},
        {"port: '08'",
         "1 error(s) decoding:\n\n* 'port' expected type 'int32', got unconvertible type 'string', value: '08'"},
        {"isRelease: yes",
         "1 error(s) decoding:\n\n* 'isrelease' expected type 'bool', got unconvertible type 'string', value: 'yes'"},
        {"port: [1]", "1 error(s) decoding:\n\n* 'port' expected type 'int32', got unconvertible type 'sequence'"},
        {"name: {a: 1}", "1 error(s) decoding:\n\n* 'name' expected type 'string', got unconvertible type 'mapping'"},
        {"jwt: abc", "1 error(s) decoding:\n\n* 'jwt' expected a map, got 'string'"},
        {"PORT: x\nJwt: {TimeoutHour: y}",
         "2 error(s) decoding:\n\n* 'port' expected type 'int32', got unconvertible type 'string', value: 'x'\n"
         "* 'jwt.timeouthour' expected type 'int64', got unconvertible type 'string', value: 'y'"},
    };
    for (const Case& tc : cases) {
        EXPECT_EQ(failure(tc.yaml), tc.error) << tc.yaml;
    }
}

// Broken YAML, and a top level that is not a mapping, fail as parse errors.
TEST(ConfDecode, ParseErrors) {
    // Only the beginning is compared here, which leaves the position and the wording of the syntax
    // error open.
    EXPECT_TRUE(failure("port: [1, 2\n").starts_with("While parsing config: line ")) << failure("port: [1, 2\n");
    // A list and a bare text are valid YAML, so these two are turned down for their shape. A null
    // at the top level is accepted, as the test of empty documents shows.
    EXPECT_EQ(failure("- a\n- b\n"), "While parsing config: line 1, column 1: the top level is not a mapping");
    EXPECT_EQ(failure("just text\n"), "While parsing config: line 1, column 1: the top level is not a mapping");
}

// LoadConfFile decodes the file it is given and gives the open error for a missing one.
TEST(ConfDecode, LoadConfFileReadsTheFile) {
    wren::test::TempDir dir;
    const auto path = dir.Write("app.yaml", "Port: 9000\n");
    auto c = wren::conf::LoadConfFile(path.string());
    // Fatal, because the next line reads through the result.
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Port, 9000);

    // The folder was created for this test and holds just app.yaml, so this path cannot exist.
    const std::string missing = (dir / "none.yaml").string();
    auto m = wren::conf::LoadConfFile(missing);
    ASSERT_FALSE(m.has_value());
    // The message carries the path as given, followed by the system's own text for the error.
    EXPECT_EQ(m.error().Text(), "open " + missing + ": No such file or directory");
}

// The keys no setting reads are named, as written, with their groups; known keys in any case are not.
TEST(ConfDecode, NamesTheKeysNoSettingReads) {
    // `unknown` lists the expected keys in file order, a key inside a group written as group, dot,
    // key.
    struct Case {
        const char* yaml;
        std::vector<std::string> unknown;
    };
    // Matching ignores case but reporting does not, so `Relam` under `Jwt` is reported as
    // `Jwt.Relam`. For an unknown group the group's name is enough, since nothing below it could
    // be read either.
    const Case cases[] = {
        // A file of known keys only, in any letter case, names nothing.
        {"Port: 1\nJWT: {REALM: r}\nhttp: {maxBodyBytes: 2}\n", {}},
        // A misspelt top-level key is named as written.
        {"prot: 1\nport: 2\n", {"prot"}},
        // An unknown key inside a group is named below its group, spelt as in the file.
        {"Jwt: {realm: r, Relam: x}\n", {"Jwt.Relam"}},
        // An unknown group is named alone, not the keys under it.
        {"mongodb: {dsn: x, database: y}\n", {"mongodb"}},
        // Several are named in file order.
        {"b: 1\njwt: {z: 1}\na: 2\n", {"b", "jwt.z", "a"}},
        // A group holding nothing names nothing.
        {"nats:\n", {}},
    };
    for (const Case& tc : cases) {
        // Starts with an entry of its own to show that the decoder replaces the list and does not
        // append to it; the rows expecting no keys would fail otherwise.
        std::vector<std::string> unknown{"left over"};
        auto c = DecodeAppConf(tc.yaml, &unknown);
        // Unknown keys are reported through the list alone, so decoding has to succeed even in the
        // rows that name some.
        ASSERT_TRUE(c.has_value()) << tc.yaml;
        EXPECT_EQ(unknown, tc.unknown) << tc.yaml;
    }
}
