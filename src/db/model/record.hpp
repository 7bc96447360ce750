#pragma once
// What the content records offer: their stored form, their JSON form, their decoding
// from stored documents and their binding from request bodies, all driven by each
// record's field table.
#include <bson/bson.h>

#include <concepts>
#include <string>
#include <string_view>

#include "db/model/article.hpp"
#include "db/model/banner.hpp"
#include "db/model/category.hpp"
#include "db/model/report.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace wren::model {

template <class R>
concept Record = std::same_as<R, Category> || std::same_as<R, Article> || std::same_as<R, Banner> ||
                 std::same_as<R, Report>;

// Appends the stored form to `doc`, keys in table order. Empty values are left out
// (empty text, zero identifier, zero time, absent optional, a double of 0); a present
// optional is stored even when 0 or false; integers as int32 when they fit, else int64;
// times as milliseconds.
template <Record R>
void AppendBson(const R& record, bson_t* doc);

// Fills `record` from a stored document by exact key; keys the document lacks keep their
// values, unknown keys are ignored, null counts as lacking. A value of the wrong BSON
// type fails the decoding.
template <Record R>
Status DecodeBson(const bson_t& doc, R& record);

// The JSON form: every key in table order, absent optionals as null, identifiers as
// 24 hexadecimal characters (zero too), times in UTC.
template <Record R>
void WriteJson(json::Writer& w, const R& record);

template <Record R>
std::string ToJson(const R& record) {
    json::Writer w;
    WriteJson(w, record);
    return w.Take();
}

// Binds the first JSON value of a request body into `record`: keys matched without
// regard to letter case, unknown keys ignored. An empty body, malformed JSON or a value
// of the wrong kind fails with a message for the client.
template <Record R>
Status BindJson(std::string_view body, R& record);

}  // namespace wren::model
