/*
 * Fills an AppConf from YAML text by way of a table that pairs each setting's dotted, folded path
 * with a pointer to its member. DecodeAppConf loads the document and hands its top-level mapping
 * to a Decoder, which goes down through the groups and looks each path up in the table. A value
 * found there is first given a YAML type by resolve, then converted to the member's own type by
 * one of the set overloads. Refused values and unknown keys are collected on the way, so one run
 * reports them together. Settings that the text leaves out keep the defaults of AppConf.
 */
#include "conf/decode.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "conf/text.hpp"

namespace wren::conf {
namespace {

using Target = std::variant<std::string*, bool*, int32_t*, int64_t*>;

// A field by its folded, dotted path: groups are the paths' first parts.
struct Field {
    // Compared as it stands with a folded path, so it must be written folded itself. The view does
    // not own its text; the table's string literals live as long as the program.
    std::string_view path;
    Target target;
};

// The groups are derived from these paths, so a new setting needs one entry here and a member of
// one of Target's four types. The pointers lead into `c`, which must outlive the fields and stay
// where it is.
std::vector<Field> fieldsOf(AppConf& c) {
    return {
        {"name", &c.Name},
        {"version", &c.Version},
        {"savetype", &c.SaveType},
        {"isrelease", &c.IsRelease},
        {"isignoreusertype", &c.IsIgnoreUserType},
        {"publicbaseurl", &c.PublicBaseUrl},
        {"jwt.realm", &c.Jwt.Realm},
        {"jwt.key", &c.Jwt.Key},
        {"jwt.timeouthour", &c.Jwt.TimeoutHour},
        {"mysql.dsn", &c.Mysql.DSN},
        {"redis.addr", &c.Redis.Addr},
        {"redis.password", &c.Redis.Password},
        {"redis.db", &c.Redis.Db},
        {"log.filename", &c.Log.FileName},
        {"log.level", &c.Log.Level},
        {"log.servicename", &c.Log.ServiceName},
        {"port", &c.Port},
        {"mongo.dsn", &c.Mongo.DSN},
        {"mongo.database", &c.Mongo.Database},
        {"configer.mongo", &c.Configer.Mongo},
        {"configer.redis", &c.Configer.Redis},
        {"nats.url", &c.Nats.Url},
        {"nats.maxreconnect", &c.Nats.MaxReconnect},
        {"nats.reconndelaysecond", &c.Nats.ReconnDelaySecond},
        {"nats.streamreplicas", &c.Nats.StreamReplicas},
        {"nats.osgconvstreamtopic", &c.Nats.OsgconvStreamTopic},
        {"nats.shadowstreamtopic", &c.Nats.ShadowStreamTopic},
        {"nats.hdrprocstreamtopic", &c.Nats.HdrProcStreamTopic},
        {"nats.renderstreamtopic", &c.Nats.RenderStreamTopic},
        {"obs.bucket", &c.Obs.Bucket},
        {"obs.accesskeyid", &c.Obs.AccessKeyId},
        {"obs.secratekey", &c.Obs.SecrateKey},
        {"obs.endpoint", &c.Obs.Endpoint},
        {"http.host", &c.Http.Host},
        {"http.iothreads", &c.Http.IoThreads},
        {"http.workers", &c.Http.Workers},
        {"http.headertimeoutsecond", &c.Http.HeaderTimeoutSecond},
        {"http.maxheaderbytes", &c.Http.MaxHeaderBytes},
        {"http.maxbodybytes", &c.Http.MaxBodyBytes},
        {"http.maxjsonbodybytes", &c.Http.MaxJsonBodyBytes},
        {"http.maxopenbodybytes", &c.Http.MaxOpenBodyBytes},
        {"http.liststreambytes", &c.Http.ListStreamBytes},
        {"http.bodyidletimeoutsecond", &c.Http.BodyIdleTimeoutSecond},
        {"http.minbodybytespersecond", &c.Http.MinBodyBytesPerSecond},
        {"http.minbodyratewindowsecond", &c.Http.MinBodyRateWindowSecond},
        {"http.spooldir", &c.Http.SpoolDir},
        {"http.maxformparts", &c.Http.MaxFormParts},
        {"http.maxspoolfiles", &c.Http.MaxSpoolFiles},
        {"http.sessionkey", &c.Http.SessionKey},
        {"http.drainsecond", &c.Http.DrainSecond},
        {"http.stopgracesecond", &c.Http.StopGraceSecond},
        {"http.trustedproxies", &c.Http.TrustedProxies},
        {"upload.dir", &c.Upload.Dir},
        {"upload.maximagepixels", &c.Upload.MaxImagePixels},
        {"upload.imagewidths", &c.Upload.ImageWidths},
        {"upload.imagesinflight", &c.Upload.ImagesInFlight},
        {"admin.enabled", &c.Admin.Enabled},
        {"admin.dir", &c.Admin.Dir},
        {"access.openreportwrites", &c.Access.OpenReportWrites},
        {"access.openmaintenance", &c.Access.OpenMaintenance},
        {"access.openuploads", &c.Access.OpenUploads},
        {"access.openwritesperminute", &c.Access.OpenWritesPerMinute},
        {"cache.enabled", &c.Cache.Enabled},
        {"cache.maxbytes", &c.Cache.MaxBytes},
        {"cache.ttlsecond", &c.Cache.TtlSecond},
        {"search.enabled", &c.Search.Enabled},
        {"search.dir", &c.Search.Dir},
        {"search.rescansecond", &c.Search.RescanSecond},
        {"workflow.previewmaxseconds", &c.Workflow.PreviewMaxSeconds},
        {"feed.enabled", &c.Feed.Enabled},
        {"feed.stream", &c.Feed.Stream},
        {"feed.subject", &c.Feed.Subject},
        {"feed.leasesecond", &c.Feed.LeaseSecond},
        {"feed.duplicatewindowsecond", &c.Feed.DuplicateWindowSecond},
        {"feed.maxagehour", &c.Feed.MaxAgeHour},
        {"webhooks.file", &c.Webhooks.File},
        {"webhooks.retrysecond", &c.Webhooks.RetrySecond},
        {"webhooks.backofffirstmillis", &c.Webhooks.BackoffFirstMillis},
        {"webhooks.backoffcapsecond", &c.Webhooks.BackoffCapSecond},
        {"webhooks.timeoutsecond", &c.Webhooks.TimeoutSecond},
        {"webhooks.deadstream", &c.Webhooks.DeadStream},
        {"webhooks.deadsubject", &c.Webhooks.DeadSubject},
        {"cdn.surrogatekeys", &c.Cdn.SurrogateKeys},
        {"cdn.sharedmaxagesecond", &c.Cdn.SharedMaxAgeSecond},
        {"cdn.purgeurl", &c.Cdn.PurgeUrl},
        {"cdn.purgeconsumer", &c.Cdn.PurgeConsumer},
        {"originstatic", &c.OriginStatic},
        {"targetstatic", &c.TargetStatic},
    };
}

// A scalar with the type YAML's core schema gives it; quoted scalars are always texts.
struct Scalar {
    // Says which member below counts: flag for Bool, integer and outOfRange for Int, real for
    // Float. The text is kept for every kind, as messages and some conversions need it.
    enum Kind { Null, Bool, Int, Float, String } kind = String;
    std::string text;  // as written
    bool flag = false;
    int64_t integer = 0;
    bool outOfRange = false;  // integer syntax beyond the 64-bit range
    double real = 0;
};

const char* kindName(Scalar::Kind k) {
    switch (k) {
        case Scalar::Null: return "null";
        case Scalar::Bool: return "bool";
        case Scalar::Int: return "int";
        case Scalar::Float: return "float";
        case Scalar::String: return "string";
    }
    return "string";
}

// Small matchers for the scalar forms of YAML's core schema; each consumes what it
// accepts from the front of the text and says whether it took anything.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool skipSign(std::string_view& s) {
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
    s.remove_prefix(1);
    return true;
}

// One or more characters of the class.
bool skipRun(std::string_view& s, bool (*in)(char)) {
    size_t n = 0;
    while (n < s.size() && in(s[n])) ++n;
    s.remove_prefix(n);
    return n > 0;
}

bool skipPrefix(std::string_view& s, std::string_view prefix) {
    if (!s.starts_with(prefix)) return false;
    s.remove_prefix(prefix.size());
    return true;
}

// [-+]?[0-9]+
bool isDecimalInt(std::string_view s) {
    skipSign(s);
    return skipRun(s, isDigit) && s.empty();
}

// 0o[0-7]+ or 0x[0-9a-fA-F]+
bool isPrefixedInt(std::string_view s) {
    // No sign is skipped first, so "-0x10" is not an integer here and ends up as a string in
    // resolve.
    if (skipPrefix(s, "0o")) return skipRun(s, isOctal) && s.empty();
    if (skipPrefix(s, "0x")) return skipRun(s, isHex) && s.empty();
    return false;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isFloatNumber(std::string_view s) {
    skipSign(s);
    if (skipPrefix(s, ".")) {
        if (!skipRun(s, isDigit)) return false;
    } else {
        if (!skipRun(s, isDigit)) return false;
        // Digits after the point are optional here but required in the branch above: "1." is a
        // float, "." is not.
        if (skipPrefix(s, ".")) skipRun(s, isDigit);
    }
    if (!s.empty() && (s[0] == 'e' || s[0] == 'E')) {
        s.remove_prefix(1);
        skipSign(s);
        if (!skipRun(s, isDigit)) return false;
    }
    return s.empty();
}

// One of the three spellings YAML allows, after a dot: "inf", "Inf", "INF" and so on.
bool isDotWord(std::string_view s, std::string_view lower, std::string_view title, std::string_view upper) {
    if (!skipPrefix(s, ".")) return false;
    return s == lower || s == title || s == upper;
}

// Integers of YAML's core schema: decimal, 0o octal, 0x hexadecimal.
std::optional<ParsedInt> yamlInt(const std::string& s) {
    // The form decides the parser: "010" is plain digits and goes to ParseDecimal, while
    // ParseInteger gets just the texts with a 0o or 0x prefix.
    if (isDecimalInt(s)) return ParseDecimal(s);
    if (isPrefixedInt(s)) return ParseInteger(s);
    return std::nullopt;
}

// Gives nothing when the text is no float of the core schema, and resolve then leaves it a string.
// The special words are tried before the number form, which would refuse them.
std::optional<double> yamlFloat(const std::string& s) {
    std::string_view magnitude = s;
    const bool negative = !s.empty() && s[0] == '-';
    skipSign(magnitude);
    if (isDotWord(magnitude, "inf", "Inf", "INF")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // Tested on the whole text and not on the magnitude, because .nan takes no sign: "-.nan" stays
    // a string while "-.inf" is a float.
    if (isDotWord(s, "nan", "NaN", "NAN")) return std::numeric_limits<double>::quiet_NaN();
    // This must come before from_chars, which would also accept words such as "inf" and "nan"
    // without the dot; those are ordinary strings in YAML.
    if (!isFloatNumber(s)) return std::nullopt;
    std::string_view digits = s;
    // from_chars understands a leading minus but not a plus.
    if (digits[0] == '+') digits.remove_prefix(1);
    double d = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (ec == std::errc::result_out_of_range) return digits[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
    return d;
}

// The order of the tests matters: isFloatNumber also accepts plain digits, so integers are tried
// first, or "12" would become a float. Whatever no test claims keeps the default kind, String.
Scalar resolve(const YAML::Node& node) {
    Scalar s;
    s.text = node.Scalar();
    const std::string& tag = node.Tag();
    // yaml-cpp gives quoted scalars the tag "!". Returning here keeps "true" or "12" in quotes a
    // text, and makes a quoted empty text a String where a bare one is Null.
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return s;
    const std::string& t = s.text;
    if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
        s.kind = Scalar::Null;
    } else if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
        s.kind = Scalar::Bool;
        s.flag = t[0] == 't' || t[0] == 'T';
    } else if (const auto p = yamlInt(t)) {
        s.kind = Scalar::Int;
        s.integer = p->value;
        // An integer too large for 64 bits stays an Int with this mark and does not fall through
        // to the float test, so a number field can report it as out of range and not round it.
        s.outOfRange = p->state == IntText::OutOfRange;
    } else if (const auto d = yamlFloat(t)) {
        s.kind = Scalar::Float;
        s.real = *d;
    }
    return s;
}

// Shortest decimal form without an exponent, as a text field shows a number.
std::string decimalText(double d) {
    // NaN and the infinities get fixed spellings here, since to_chars would write them in its own
    // way.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
    // Room for the longest output: the largest double has 309 digits before the point, and the
    // smallest need some 340 characters after "0.". Thus 1e3 gives "1000" and 1.50 gives "1.5".
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (ec != std::errc{}) return fmt::format("{}", d);
    return std::string(buf, ptr);
}

// Walks one document and writes straight into the AppConf it was built on. A refused value does
// not stop the walk: it adds a message to errors_, and the caller must look at Errors() before it
// uses the configuration.
class Decoder {
public:
    explicit Decoder(AppConf& c) : fields_(fieldsOf(c)) {}

    // `prefix` is the group's folded path, `written` the same as the file spells it.
    void Map(const YAML::Node& map, const std::string& prefix, const std::string& written) {
        // For "JWT: {Key: x}" the path "jwt" is a group, so the walk goes down with the prefix
        // "jwt." and the written form "JWT.", and there "jwt.key" finds its field. Two keys that
        // differ only in letter case reach the same field, and the later value set overwrites the
        // earlier one.
        for (const auto& kv : map) {
            if (!kv.first.IsScalar()) continue;  // a key no field can match
            const std::string path = prefix + FoldCase(kv.first.Scalar());
            // The whole path is looked up, so a single top-level key spelled "jwt.key" sets the
            // same field as "key" inside "jwt".
            if (const Field* f = find(path)) {
                assign(*f, kv.second);
            } else if (isGroup(path)) {
                group(path, written + kv.first.Scalar(), kv.second);
            } else {
                unknown_.push_back(written + kv.first.Scalar());
            }
        }
    }

    std::vector<std::string>& Errors() { return errors_; }
    // Keys that matched no field and no group, as written, groups joined by ".".
    std::vector<std::string>& Unknown() { return unknown_; }

private:
    // The pointer leads into fields_, which is not changed after construction, so it stays valid
    // during the walk.
    const Field* find(std::string_view path) const {
        for (const Field& f : fields_) {
            if (f.path == path) return &f;
        }
        return nullptr;
    }

    bool isGroup(std::string_view path) const {
        for (const Field& f : fields_) {
            // The size test comes first so that the index is inside the field's path. The dot test
            // makes whole parts match: "nats" is a group because of "nats.url", but "nat" is not,
            // as an "s" follows it.
            if (f.path.size() > path.size() && f.path.starts_with(path) && f.path[path.size()] == '.') return true;
        }
        return false;
    }

    void group(const std::string& path, const std::string& written, const YAML::Node& value) {
        if (value.IsMap()) return Map(value, path + ".", written + ".");
        // A group left empty, as in "jwt:" with nothing below it, is no error and leaves its
        // fields as they are. The next line does the same for a scalar that resolves to null; a
        // quoted empty text is a string and is refused.
        if (value.IsNull()) return;
        if (value.IsScalar() && resolve(value).kind == Scalar::Null) return;
        errors_.push_back(fmt::format("'{}' expected a map, got '{}'", path, nodeKind(value)));
    }

    static std::string nodeKind(const YAML::Node& n) {
        if (n.IsMap()) return "mapping";
        if (n.IsSequence()) return "sequence";
        return kindName(resolve(n).kind);
    }

    void assign(const Field& f, const YAML::Node& value) {
        if (value.IsNull()) return;
        // A list or a mapping has no conversion to any field type: "jwt.key: [a]" is refused with
        // "expected type 'string', got unconvertible type 'sequence'".
        if (!value.IsScalar()) {
            errors_.push_back(fmt::format("'{}' expected type '{}', got unconvertible type '{}'", f.path,
                                          typeName(f.target), nodeKind(value)));
            return;
        }
        const Scalar s = resolve(value);
        if (s.kind == Scalar::Null) return;  // leaves what the field holds
        // The pointer's type picks the overload: the text and bool versions are exact matches and
        // win over the template, which serves the two integer widths.
        std::visit([&](auto* target) { set(f.path, s, target); }, f.target);
    }

    static const char* typeName(const Target& t) {
        // The cases follow the order of the alternatives in Target, so a change there must be
        // repeated here.
        switch (t.index()) {
            case 0: return "string";
            case 1: return "bool";
            case 2: return "int32";
            default: return "int64";
        }
    }

    void unconvertible(std::string_view path, const char* type, const Scalar& s) {
        errors_.push_back(fmt::format("'{}' expected type '{}', got unconvertible type '{}', value: '{}'", path, type,
                                      kindName(s.kind), s.text));
    }

    // A text field accepts every scalar, hence the unused path. Unquoted values are rewritten from
    // their YAML type: true becomes "1", and an integer is printed afresh in decimal, so a
    // spelling such as 0x10 is kept only in quotes.
    void set(std::string_view, const Scalar& s, std::string* out) {
        switch (s.kind) {
            case Scalar::Bool: *out = s.flag ? '1' : '0'; break;  // one char: g++ 12 warns falsely on a literal
            case Scalar::Int: *out = s.outOfRange ? s.text : std::to_string(s.integer); break;
            case Scalar::Float: *out = decimalText(s.real); break;
            default: *out = s.text; break;
        }
    }

    void set(std::string_view path, const Scalar& s, bool* out) {
        switch (s.kind) {
            case Scalar::Bool: *out = s.flag; return;
            // A number beyond 64 bits cannot be zero, so it counts as true without a look at its
            // value.
            case Scalar::Int: *out = s.outOfRange || s.integer != 0; return;
            case Scalar::Float: *out = s.real != 0; return;
            default: break;
        }
        // Strings get here, quoted or not; nulls were dropped in assign. A quoted "0" or an empty
        // text is false, and a word in neither list, such as yes, is an error.
        static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
        static constexpr std::string_view no[] = {"", "0", "f", "F", "FALSE", "false", "False"};
        for (auto y : yes) {
            if (s.text == y) {
                *out = true;
                return;
            }
        }
        for (auto n : no) {
            if (s.text == n) {
                *out = false;
                return;
            }
        }
        unconvertible(path, "bool", s);
    }

    // Each kind is first brought to a 64-bit ParsedInt, and the range of the field's own type is
    // checked once for all of them. The field is written only when both steps succeed.
    template <class Int>
    void set(std::string_view path, const Scalar& s, Int* out) {
        constexpr const char* type = sizeof(Int) == 4 ? "int32" : "int64";
        ParsedInt p;
        switch (s.kind) {
            case Scalar::Bool: p = {IntText::Ok, s.flag ? 1 : 0}; break;
            case Scalar::Int: p = {s.outOfRange ? IntText::OutOfRange : IntText::Ok, s.integer}; break;
            case Scalar::Float: p = wholeNumber(s.real); break;
            // A quoted number such as "8080" is parsed like a bare one, and a quoted empty text
            // counts as 0.
            default: p = s.text.empty() ? ParsedInt{IntText::Ok, 0} : ParseInteger(s.text); break;
        }
        // Stops values that fit 64 bits but not the field: 3000000000 is beyond the int32 maximum
        // of 2147483647, and the cast below would silently change it. For an int64 field the test
        // is never true.
        if (p.state == IntText::Ok &&
            (p.value < std::numeric_limits<Int>::min() || p.value > std::numeric_limits<Int>::max())) {
            p.state = IntText::OutOfRange;
        }
        if (p.state == IntText::NotInteger) return unconvertible(path, type, s);
        if (p.state == IntText::OutOfRange) {
            errors_.push_back(fmt::format("'{}' expected type '{}', value '{}' is out of range", path, type, s.text));
            return;
        }
        *out = static_cast<Int>(p.value);
    }

    // A number field takes a float only when it holds a whole number.
    static ParsedInt wholeNumber(double d) {
        // The empty result has to mean "not an integer", so 1.5 and NaN rely on the default state
        // of ParsedInt. An infinity equals its own truncation and passes on to the range test.
        if (std::isnan(d) || d != std::trunc(d)) return {};
        // Must come before the cast, which is undefined for a double outside the int64 range. The
        // upper bound is excluded because 2^63 is one more than the largest int64, a value no
        // double holds exactly.
        if (d < -0x1p63 || d >= 0x1p63) return {IntText::OutOfRange, 0};
        return {IntText::Ok, static_cast<int64_t>(d)};
    }

    std::vector<Field> fields_;
    std::vector<std::string> errors_;
    std::vector<std::string> unknown_;
};

std::string parseFailure(const std::string& reason) { return fmt::format("While parsing config: {}", reason); }

}  // namespace

Result<AppConf> DecodeAppConf(std::string_view yaml, std::vector<std::string>* unknownKeys) {
    // Declared outside the try block and before the Decoder, whose fields point into it.
    AppConf conf;
    try {
        const YAML::Node doc = YAML::Load(std::string(yaml));
        // An empty document is valid and gives the defaults.
        if (doc.IsNull() || !doc.IsDefined()) return conf;
        if (!doc.IsMap()) {
            if (doc.IsScalar() && resolve(doc).kind == Scalar::Null) return conf;
            // yaml-cpp counts lines and columns from 0, so one is added to each for the reader.
            const YAML::Mark m = doc.Mark();
            return Fail(parseFailure(
                fmt::format("line {}, column {}: the top level is not a mapping", m.line + 1, m.column + 1)));
        }
        Decoder d(conf);
        d.Map(doc, "", "");
        // Handed over before the errors are looked at, so the caller gets the unknown keys even
        // when the decoding fails. The earlier returns and a syntax error leave the caller's
        // vector untouched.
        if (unknownKeys) *unknownKeys = std::move(d.Unknown());
        if (const auto& errs = d.Errors(); !errs.empty()) {
            std::string msg = fmt::format("{} error(s) decoding:\n", errs.size());
            for (const auto& e : errs) msg += fmt::format("\n* {}", e);
            // The half-filled conf is dropped here: a caller gets a complete configuration or an
            // error, never a mixture.
            return Fail(std::move(msg));
        }
    } catch (const YAML::Exception& e) {
        // An exception without a position has a null mark, and printing that would give a
        // meaningless line and column.
        if (e.mark.is_null()) return Fail(parseFailure(e.msg));
        return Fail(parseFailure(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg)));
    }
    return conf;
}

}  // namespace wren::conf
