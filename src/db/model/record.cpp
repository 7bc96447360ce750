/*
 * Translates records between their members and three outside forms: stored BSON, JSON output and
 * JSON request bodies. The public functions walk the record's fields with ForEach and visit each
 * member pointer, so the pointed-to type selects the put, take, write or bind overload. Output
 * follows the order of that walk, whereas decoding and binding follow the input's order and look
 * each key up among the fields. A new member type therefore needs an overload in all four
 * families.
 */
#include "db/model/record.hpp"

#include <bson/bson.h>
#include <fmt/format.h>

#include <limits>

#include "db/bson_util.hpp"
#include "db/model/body.hpp"

namespace wren::model {
namespace {

using Json = nlohmann::json;

// ---- stored form: empty values are left out

void put(bson_t* doc, std::string_view key, const ObjectId& v) {
    if (!v.IsZero()) db::AppendOid(doc, key, v);
}
void put(bson_t* doc, std::string_view key, const std::string& v) {
    if (!v.empty()) db::AppendUtf8(doc, key, v);
}
void put(bson_t* doc, std::string_view key, const OptionalInt& v) {
    if (!v) return;
    // The narrowest fitting BSON type is used: 2147483647 is stored as int32 and 2147483648 as
    // int64. The matching take accepts both, so the width makes no difference on reading. A
    // present 0 is stored, since only an absent value is skipped.
    if (*v >= std::numeric_limits<int32_t>::min() && *v <= std::numeric_limits<int32_t>::max()) {
        bson_append_int32(doc, key.data(), db::KeyLength(key), static_cast<int32_t>(*v));
    } else {
        bson_append_int64(doc, key.data(), db::KeyLength(key), *v);
    }
}
void put(bson_t* doc, std::string_view key, const OptionalBool& v) {
    if (v) bson_append_bool(doc, key.data(), db::KeyLength(key), *v);
}
void put(bson_t* doc, std::string_view key, double v) {
    // A plain double cannot tell unset from zero, so 0 is left out, and decoding then leaves the
    // member at whatever it held before.
    if (v != 0) bson_append_double(doc, key.data(), db::KeyLength(key), v);
}
void put(bson_t* doc, std::string_view key, const Time& v) {
    if (!v.IsZero()) bson_append_date_time(doc, key.data(), db::KeyLength(key), v.UnixMillis());
}

// ---- decoding from a stored document

const char* bsonTypeName(bson_type_t t) {
    switch (t) {
        case BSON_TYPE_DOUBLE: return "a double";
        case BSON_TYPE_UTF8: return "a string";
        case BSON_TYPE_DOCUMENT: return "an embedded document";
        case BSON_TYPE_ARRAY: return "an array";
        case BSON_TYPE_BINARY: return "binary data";
        case BSON_TYPE_OID: return "an ObjectID";
        case BSON_TYPE_BOOL: return "a boolean";
        case BSON_TYPE_DATE_TIME: return "a datetime";
        case BSON_TYPE_INT32: return "a 32-bit integer";
        case BSON_TYPE_INT64: return "a 64-bit integer";
        case BSON_TYPE_DECIMAL128: return "a decimal128";
        default: return "a BSON value of another type";
    }
}

// Gives messages such as: cannot decode a string into the integer field "sort".
Error wrongType(const bson_iter_t& it, std::string_view key, std::string_view want) {
    return Error(
        fmt::format("cannot decode {} into the {} field \"{}\"", bsonTypeName(bson_iter_type(&it)), want, key));
}

Status take(const bson_iter_t& it, std::string_view key, ObjectId& v) {
    if (!BSON_ITER_HOLDS_OID(&it)) return Fail(wrongType(it, key, "identifier"));
    v = db::FromBsonOid(*bson_iter_oid(&it));
    return {};
}
Status take(const bson_iter_t& it, std::string_view key, std::string& v) {
    if (!BSON_ITER_HOLDS_UTF8(&it)) return Fail(wrongType(it, key, "text"));
    v = db::IterUtf8(it);
    return {};
}
Status take(const bson_iter_t& it, std::string_view key, OptionalInt& v) {
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_INT32: v = bson_iter_int32(&it); return {};
        case BSON_TYPE_INT64: v = bson_iter_int64(&it); return {};
        case BSON_TYPE_DOUBLE: {
            // A whole double (as other writers may store numbers) reads as its integer.
            const double d = bson_iter_double(&it);
            // The range is tested before the cast because converting an out-of-range double to
            // int64_t is undefined; NaN fails the test too. The upper bound is exclusive, as 2^63
            // itself does not fit. 3.0 passes and becomes 3, while 3.5 truncates to 3, compares
            // unequal and is refused.
            if (d >= -0x1p63 && d < 0x1p63 && d == static_cast<double>(static_cast<int64_t>(d))) {
                v = static_cast<int64_t>(d);
                return {};
            }
            return Fail(fmt::format("cannot decode the double {} into the integer field \"{}\"", d, key));
        }
        default: return Fail(wrongType(it, key, "integer"));
    }
}
Status take(const bson_iter_t& it, std::string_view key, OptionalBool& v) {
    if (!BSON_ITER_HOLDS_BOOL(&it)) return Fail(wrongType(it, key, "boolean"));
    v = bson_iter_bool(&it);
    return {};
}
Status take(const bson_iter_t& it, std::string_view key, double& v) {
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_DOUBLE: v = bson_iter_double(&it); return {};
        case BSON_TYPE_INT32: v = bson_iter_int32(&it); return {};
        // Beyond 2^53 a double cannot hold every integer, so 9007199254740993 reads as
        // 9007199254740992.
        case BSON_TYPE_INT64: v = static_cast<double>(bson_iter_int64(&it)); return {};
        default: return Fail(wrongType(it, key, "number"));
    }
}
Status take(const bson_iter_t& it, std::string_view key, Time& v) {
    if (!BSON_ITER_HOLDS_DATE_TIME(&it)) return Fail(wrongType(it, key, "time"));
    v = Time::FromUnixMillis(bson_iter_date_time(&it));
    return {};
}

// ---- JSON form

void write(json::Writer& w, const ObjectId& v) { w.String(v.Hex()); }
void write(json::Writer& w, const std::string& v) { w.String(v); }
void write(json::Writer& w, const OptionalInt& v) { v ? w.Int(*v) : w.Null(); }
void write(json::Writer& w, const OptionalBool& v) { v ? w.Bool(*v) : w.Null(); }
void write(json::Writer& w, double v) { w.Double(v); }
void write(json::Writer& w, const Time& v) { w.String(FormatRfc3339(v)); }

// ---- binding from a request body; null leaves a value as it is (an optional absent)

Error wrongKind(const Json& v, std::string_view key, std::string_view want) {
    // The article suits the library's type names: "an" for array and object, "a" for string,
    // number and boolean. Null does not get here, because the callers return on it first.
    return Error(fmt::format("field \"{}\" takes {}, not {} {}", key, want, v.is_array() || v.is_object() ? "an" : "a",
                             v.type_name()));
}

// Empty text resets the identifier to zero, unlike null, which bind leaves without effect. On
// failure v is unchanged.
Status oidFromText(const std::string& s, ObjectId& v) {
    if (s.empty()) {
        v = ObjectId{};
        return {};
    }
    // Checking the length first lets the message state the actual size in bytes, so a FromHex
    // failure below is reported as a matter of the characters alone.
    if (s.size() != 24)
        return Fail(fmt::format("cannot unmarshal into an ObjectID, the length must be 24 but it is {}", s.size()));
    auto id = ObjectId::FromHex(s);
    if (!id) return Fail("an ObjectID must be 24 hexadecimal characters");
    v = *id;
    return {};
}

Status bind(Json& j, std::string_view, ObjectId& v) {
    if (j.is_null()) return {};
    if (j.is_string()) return oidFromText(j.get_ref<const std::string&>(), v);
    if (j.is_object()) {
        // The body reader passes on only the "$oid" member of an object, and a container nested
        // there arrives empty, so the string test turns it away.
        if (auto it = j.find("$oid"); it != j.end() && it->is_string()) {
            return oidFromText(it->get_ref<const std::string&>(), v);
        }
    }
    return Fail("not an extended JSON ObjectID");
}
Status bind(Json& j, std::string_view key, std::string& v) {
    if (j.is_null()) return {};
    if (!j.is_string()) return Fail(wrongKind(j, key, "a string"));
    // Moving avoids a second copy of a long text. The body reader discards the value after this
    // call, so nothing reads the emptied string.
    v = std::move(j.get_ref<std::string&>());
    return {};
}
Status bind(Json& j, std::string_view key, OptionalInt& v) {
    if (j.is_null()) {
        v.reset();
        return {};
    }
    // The parser marks non-negative integers as unsigned, so this branch takes -5 and the next one
    // takes 5.
    if (j.is_number_integer() && !j.is_number_unsigned()) {
        v = j.get<int64_t>();
        return {};
    }
    // The comparison is made in uint64_t before narrowing: 9223372036854775807 is accepted, and
    // 9223372036854775808 falls through to the error below.
    if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        v = static_cast<int64_t>(j.get<uint64_t>());
        return {};
    }
    // Also reached by 1.0 and 1e3, which the parser delivers as floating point even though their
    // values are whole.
    if (j.is_number()) {
        return Fail(fmt::format("field \"{}\" takes a 64-bit whole number written without fraction or exponent, not {}",
                                key, j.dump()));
    }
    return Fail(wrongKind(j, key, "a whole number"));
}
Status bind(Json& j, std::string_view key, OptionalBool& v) {
    if (j.is_null()) {
        v.reset();
        return {};
    }
    if (!j.is_boolean()) return Fail(wrongKind(j, key, "a boolean"));
    v = j.get<bool>();
    return {};
}
Status bind(Json& j, std::string_view key, double& v) {
    if (j.is_null()) return {};
    if (!j.is_number()) return Fail(wrongKind(j, key, "a number"));
    v = j.get<double>();
    return {};
}
Status bind(Json& j, std::string_view key, Time& v) {
    if (j.is_null()) return {};
    if (!j.is_string()) return Fail(wrongKind(j, key, "an RFC 3339 time string"));
    auto t = ParseRfc3339(j.get_ref<const std::string&>());
    if (!t) return Fail(std::move(t.error()));
    v = *t;
    return {};
}

// Folds ASCII letters only, independent of locale; other bytes must be identical. "createtime"
// matches "createTime".
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

void AppendBson(ConstRecordRef record, bson_t* doc) {
    record.ForEach([&](std::string_view key, ConstRecordRef::Member member) {
        std::visit([&](auto value) { put(doc, key, *value); }, member);
        return true;
    });
}

// Keys without a field are ignored, and members whose key is missing, null or undefined keep their
// earlier value, so stale data survives in a reused record. The first wrong type ends the loop,
// with the fields before it already overwritten.
Status DecodeBson(const bson_t& doc, RecordRef record) {
    bson_iter_t it;
    if (!bson_iter_init(&it, &doc)) return Fail("cannot decode a malformed BSON document");
    Status st;
    while (st && bson_iter_next(&it)) {
        const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
        record.ForEach([&](std::string_view fieldKey, RecordRef::Member member) {
            // Stored keys must match exactly, case included, unlike the keys of a request body.
            if (fieldKey != key) return true;
            if (!BSON_ITER_HOLDS_NULL(&it) && !BSON_ITER_HOLDS_UNDEFINED(&it)) {
                st = std::visit([&](auto value) { return take(it, fieldKey, *value); }, member);
            }
            return false;
        });
    }
    return st;
}

// Unlike AppendBson, this writes a key for each field even when its value is empty; absent
// optionals appear as null.
void WriteJson(json::Writer& w, ConstRecordRef record) {
    w.BeginObject();
    record.ForEach([&](std::string_view key, ConstRecordRef::Member member) {
        w.Key(key);
        std::visit([&](auto value) { write(w, *value); }, member);
        return true;
    });
    w.EndObject();
}

// Members are bound as they are read, so a failure can leave the record partly changed. When a key
// repeats, the later value wins: {"sort":1,"SORT":2} leaves 2.
Status BindJson(std::string_view body, RecordRef record) {
    return ReadBodyMembers(body, [&](std::string_view key) -> MemberValue {
        MemberValue taker;
        record.ForEach([&](std::string_view fieldKey, RecordRef::Member member) {
            if (!equalFold(fieldKey, key)) return true;
            // The taker runs after this lookup has returned, once the value has been read, so it
            // captures the key view and member pointer by copy; references to them would dangle.
            taker = [fieldKey, member](Json& value) {
                return std::visit([&](auto target) { return bind(value, fieldKey, *target); }, member);
            };
            return false;
        });
        // Still empty when no field matched, which tells the reader to skip the value.
        return taker;
    });
}

}  // namespace wren::model
