#pragma once
// Filter maps: text keys to plain values, ObjectIDs or condition documents, kept in
// insertion order so the filters built from them are deterministic.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/bson_oid.hpp"
#include "store/handle.hpp"

namespace wren::repo {

struct Entry;
struct Value;

class Map {
public:
    Map() = default;
    Map(std::initializer_list<Entry> entries);

    // Replaces the value of an existing key in place, else appends the entry.
    void Set(std::string key, Value value);
    // Removes the key; false when it was not there.
    bool Erase(std::string_view key);
    const Value* Find(std::string_view key) const;
    Value* Find(std::string_view key);

    bool empty() const;
    size_t size() const;
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;

private:
    std::vector<Entry> entries_;
};

// A filter value; a Map is a condition document such as {"$regex": "a\\.b"}.
struct Value : std::variant<std::nullptr_t, bool, int64_t, double, std::string, db::ObjectId, Map> {
    using variant::variant;
    bool IsNull() const { return std::holds_alternative<std::nullptr_t>(*this); }
    const std::string* Text() const { return std::get_if<std::string>(this); }
};

struct Entry {
    std::string Key;
    Value Val;
};

// Defined once Entry is complete (clang instantiates the vector's members eagerly).
inline bool Map::empty() const { return entries_.empty(); }
inline size_t Map::size() const { return entries_.size(); }

// {"$regex": pattern}: the field contains a match of the pattern, letter case significant.
Value RegexCondition(std::string pattern);

// The filter of a single-document search: every entry copied, empty texts and nulls
// included; an "_id" text becomes the ObjectID it spells (the zero one when it spells none).
mongo::BsonPtr BuildDocFilter(const Map& query);
// The filter of a page search: empty texts and nulls dropped, nothing converted.
mongo::BsonPtr BuildPageFilter(const Map& query);
// The filter of a list search: empty texts dropped, nulls kept (they match null or missing).
mongo::BsonPtr BuildListFilter(const Map& query);

// The map as Extended JSON text, for diagnostic lines.
std::string ToString(const Map& query);

}  // namespace wren::repo
