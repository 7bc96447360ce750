#pragma once
// What the content records offer: their stored form, their JSON form, their decoding
// from stored documents and their binding from request bodies, all driven by each
// record's field table. A record is any struct with a collection name and a table
// (FieldsOf, found by argument lookup): a new one touches its own header only.
#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

// This service's records, so that their users need only this header; a record
// reachable through its own header alone works the same.
#include "db/model/article.hpp"
#include "db/model/banner.hpp"
#include "db/model/category.hpp"
#include "db/model/field.hpp"
#include "db/model/report.hpp"
#include "store/handle.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace wren::model {

template <class R>
concept Record = requires(const R& r) {
    { R::kCollection } -> std::convertible_to<std::string_view>;
    { FieldsOf(r) } -> std::convertible_to<std::span<const Field<R>>>;
};

// A record of any type seen through its table, so that the codecs need no template.
// Read-only for the writers (ConstRecordRef), writable for decoding and binding.
template <bool kConst>
class BasicRecordRef {
    template <class T>
    using Ptr = std::conditional_t<kConst, const T*, T*>;

public:
    using Member =
        std::variant<Ptr<ObjectId>, Ptr<std::string>, Ptr<OptionalInt>, Ptr<OptionalBool>, Ptr<double>, Ptr<Time>>;

    // clang-format 14 misreads a requires clause.
    // clang-format off
    template <class R>
        requires Record<std::remove_const_t<R>> && (kConst || !std::is_const_v<R>)
    explicit BasicRecordRef(R& record) : self_(&record), each_(&eachOf<R>) {}
    // clang-format on

    // Calls f(key, member) for each field in table order until f gives false.
    template <class F>
    void ForEach(F&& f) const {
        each_(self_, &f, [](void* fn, std::string_view key, Member m) { return (*static_cast<F*>(fn))(key, m); });
    }

private:
    using Self = Ptr<void>;
    using Visit = bool (*)(void* fn, std::string_view key, Member m);

    template <class R>
    static void eachOf(Self self, void* fn, Visit visit) {
        auto& record = *static_cast<Ptr<R>>(self);
        for (const auto& f : FieldsOf(record)) {
            if (!std::visit([&](auto member) { return visit(fn, f.Key, Member(&(record.*member))); }, f.Member)) return;
        }
    }

    Self self_;
    void (*each_)(Self, void*, Visit);
};
using RecordRef = BasicRecordRef<false>;
using ConstRecordRef = BasicRecordRef<true>;

// Appends the stored form to `doc`, keys in table order. Empty values are left out
// (empty text, zero identifier, zero time, absent optional, a double of 0); a present
// optional is stored even when 0 or false; integers as int32 when they fit, else int64;
// times as milliseconds.
void AppendBson(ConstRecordRef record, bson_t* doc);
template <Record R>
void AppendBson(const R& record, bson_t* doc) {
    AppendBson(ConstRecordRef(record), doc);
}

// Fills `record` from a stored document by exact key; keys the document lacks keep their
// values, unknown keys are ignored, null counts as lacking. A value of the wrong BSON
// type fails the decoding.
Status DecodeBson(const bson_t& doc, RecordRef record);
template <Record R>
Status DecodeBson(const bson_t& doc, R& record) {
    return DecodeBson(doc, RecordRef(record));
}

// The JSON form: every key in table order, absent optionals as null, identifiers as
// 24 hexadecimal characters (zero too), times in UTC.
void WriteJson(json::Writer& w, ConstRecordRef record);
template <Record R>
void WriteJson(json::Writer& w, const R& record) {
    WriteJson(w, ConstRecordRef(record));
}

// The JSON form as text.
template <Record R>
std::string ToJson(const R& record) {
    json::Writer w;
    WriteJson(w, record);
    return w.Take();
}

// Binds the first JSON value of a request body into `record`: keys matched without
// regard to letter case, unknown keys ignored. An empty body, malformed JSON or a value
// of the wrong kind fails with a message for the client.
Status BindJson(std::string_view body, RecordRef record);
template <Record R>
Status BindJson(std::string_view body, R& record) {
    return BindJson(body, RecordRef(record));
}

}  // namespace wren::model
