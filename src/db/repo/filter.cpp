/*
 * Keeps filter maps in insertion order and turns them into BSON for searches or into JSON text for
 * diagnostics. Both outputs visit the Value variant with an overload for each alternative, and
 * recurse when a value is itself a Map. The three builders differ only in which top-level entries
 * they drop or convert; nested maps are copied whole.
 */
#include "db/repo/filter.hpp"

#include <algorithm>

#include "db/bson_util.hpp"
#include "store/mongo.hpp"
#include "util/json.hpp"

namespace wren::repo {
namespace {

// Declared ahead because the calls form a circle: appendValue visits with Appender, whose Map
// overload calls appendMap, which calls appendValue again.
void appendValue(bson_t* doc, std::string_view key, const Value& v);

void appendMap(bson_t* doc, const Map& m) {
    for (const auto& e : m) appendValue(doc, e.Key, e.Val);
}

struct Appender {
    bson_t* doc;
    std::string_view key;
    // Passed with each key because a string_view need not end in a zero byte.
    int len() const { return db::KeyLength(key); }

    void operator()(std::nullptr_t) const { bson_append_null(doc, key.data(), len()); }
    void operator()(bool b) const { bson_append_bool(doc, key.data(), len(), b); }
    void operator()(int64_t i) const { bson_append_int64(doc, key.data(), len(), i); }
    void operator()(double d) const { bson_append_double(doc, key.data(), len(), d); }
    void operator()(const std::string& s) const { db::AppendUtf8(doc, key, s); }
    void operator()(const db::ObjectId& id) const { db::AppendOid(doc, key, id); }
    void operator()(const Map& m) const {
        // The child writes into the parent's own buffer, so nothing else may be appended to doc
        // until the matching end call.
        bson_t child;
        bson_append_document_begin(doc, key.data(), len(), &child);
        appendMap(&child, m);
        bson_append_document_end(doc, &child);
    }
};

void appendValue(bson_t* doc, std::string_view key, const Value& v) {
    std::visit(Appender{doc, key}, static_cast<const Value::variant&>(v));
}

bool isEmptyText(const Value& v) {
    // Text() is null for the other alternatives, so a null, a number or a condition document does
    // not count as empty text.
    const std::string* s = v.Text();
    return s && s->empty();
}

template <class Keep>
mongo::BsonPtr buildFilter(const Map& query, Keep keep) {
    mongo::BsonPtr filter(bson_new());
    for (const auto& e : query) {
        // The test sees top-level values only: an empty text inside a condition such as {"$regex":
        // ""} is kept.
        if (keep(e.Val)) appendValue(filter.get(), e.Key, e.Val);
    }
    return filter;
}

void writeValue(json::Writer& w, const Value& v);

struct JsonWriter {
    json::Writer& w;
    void operator()(std::nullptr_t) const { w.Null(); }
    void operator()(bool b) const { w.Bool(b); }
    void operator()(int64_t i) const { w.Int(i); }
    void operator()(double d) const { w.Double(d); }
    void operator()(const std::string& s) const { w.String(s); }
    // Wrapped as $oid so that an identifier can be told from a text of the same 24 characters.
    void operator()(const db::ObjectId& id) const { w.BeginObject().Key("$oid").String(id.Hex()).EndObject(); }
    void operator()(const Map& m) const {
        w.BeginObject();
        for (const auto& e : m) {
            w.Key(e.Key);
            writeValue(w, e.Val);
        }
        w.EndObject();
    }
};

void writeValue(json::Writer& w, const Value& v) { std::visit(JsonWriter{w}, static_cast<const Value::variant&>(v)); }

}  // namespace

Map::Map(std::initializer_list<Entry> entries) {
    // Going through Set keeps keys unique: {a: 1, b: 2, a: 3} ends as a = 3, b = 2, with a still
    // first.
    for (const auto& e : entries) Set(e.Key, e.Val);
}

void Map::Set(std::string key, Value value) {
    if (Value* v = Find(key)) {
        *v = std::move(value);
        return;
    }
    // May move the whole vector, so pointers from an earlier Find must not be used after a Set
    // that adds a key.
    entries_.push_back(Entry{std::move(key), std::move(value)});
}

bool Map::Erase(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.Key == key; });
    if (it == entries_.end()) return false;
    // Later entries move up by one, which keeps their order but invalidates pointers and iterators
    // to them.
    entries_.erase(it);
    return true;
}

const Value* Map::Find(std::string_view key) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.Key == key; });
    return it == entries_.end() ? nullptr : &it->Val;
}

// Dropping const is sound here, since this overload runs only on a Map that is not const.
Value* Map::Find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).Find(key)); }

std::vector<Entry>::const_iterator Map::begin() const { return entries_.begin(); }
std::vector<Entry>::const_iterator Map::end() const { return entries_.end(); }

// The pattern goes in as given, so a caller that means a literal dot has to escape it.
Value RegexCondition(std::string pattern) { return Map{{"$regex", std::move(pattern)}}; }

mongo::BsonPtr BuildDocFilter(const Map& query) {
    mongo::BsonPtr filter(bson_new());
    for (const auto& e : query) {
        // Only text is converted; an "_id" that already holds an ObjectID or a condition document
        // takes the other branch.
        if (const std::string* s = e.Val.Text(); s && e.Key == "_id") {
            db::AppendOid(filter.get(), e.Key, db::ObjectId::Parse(*s));
        } else {
            appendValue(filter.get(), e.Key, e.Val);
        }
    }
    return filter;
}

mongo::BsonPtr BuildPageFilter(const Map& query) {
    // Values such as 0 and false stay in the filter, since only text and null are tested.
    return buildFilter(query, [](const Value& v) { return !isEmptyText(v) && !v.IsNull(); });
}

mongo::BsonPtr BuildListFilter(const Map& query) {
    return buildFilter(query, [](const Value& v) { return !isEmptyText(v); });
}

std::string ToString(const Map& query) {
    json::Writer w;
    JsonWriter{w}(query);
    return w.Take();
}

}  // namespace wren::repo
