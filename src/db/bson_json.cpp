#include "db/bson_json.hpp"

#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

#include "db/bson_util.hpp"
#include "util/timefmt.hpp"

namespace wren::db {
namespace {

// Stored data of one document (or array) and its length.
struct Raw {
    const uint8_t* data;
    uint32_t len;
};

// A member of the document being written: its key and its value as the one pass over the
// document decoded it (pointing into the document), so writing in key order reads nothing
// twice. Plain fields, so that an array of them costs nothing to set up.
struct Entry {
    const char* key;
    uint32_t keyLen;
    uint64_t head;  // keyHead of the key
    bson_value_t value;
    std::string_view Key() const { return {key, keyLen}; }
};

// The first eight bytes of a key as a big-endian number, zeros past its end. Keys hold no
// NUL bytes, so comparing these numbers orders keys as comparing their bytes does, and only
// keys that share their first eight bytes need a closer look.
uint64_t keyHead(const char* key, uint32_t len) {
    if (len >= 8) {
        uint64_t head;
        std::memcpy(&head, key, 8);
        return std::endian::native == std::endian::little ? std::byteswap(head) : head;
    }
    uint64_t head = 0;  // built in a register: a shorter copy into a word stalls its load
    for (uint32_t i = 0; i < len; ++i) head |= uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
    return head;
}

bool keyLess(const Entry& a, const Entry& b) {
    if (a.head != b.head) return a.head < b.head;
    const std::string_view x = a.Key(), y = b.Key();
    const size_t n = x.size() < y.size() ? x.size() : y.size();
    for (size_t i = 8; i < n; ++i) {  // the first eight are equal
        if (x[i] != y[i]) return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
    }
    return x.size() < y.size();
}

bool sameKey(const Entry& a, const Entry& b) { return a.head == b.head && a.Key() == b.Key(); }

void writeDocument(json::Writer& w, Raw doc);
void writeArray(json::Writer& w, Raw array);

std::string base64(const uint8_t* data, uint32_t len) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    uint32_t i = 0;
    for (; i + 2 < len; i += 3) {
        const uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    if (i < len) {
        const uint32_t v = data[i] << 16 | (i + 1 < len ? data[i + 1] << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < len ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// An ObjectID as a JSON string; hexadecimal digits need no escaping.
struct QuotedHex {
    char text[26];
    std::string_view view() const { return {text, sizeof text}; }
};
QuotedHex quotedHex(const bson_oid_t& oid) {
    QuotedHex q;
    q.text[0] = q.text[25] = '"';
    FromBsonOid(oid).WriteHex(q.text + 1);
    return q;
}

// Code (with or without scope) and symbols are written as their text.
std::string_view codeText(const bson_value_t& v) {
    switch (v.value_type) {
        case BSON_TYPE_CODE: return {v.value.v_code.code, v.value.v_code.code_len};
        case BSON_TYPE_CODEWSCOPE: return {v.value.v_codewscope.code, v.value.v_codewscope.code_len};
        case BSON_TYPE_SYMBOL: return {v.value.v_symbol.symbol, v.value.v_symbol.len};
        default: return {};
    }
}

std::string_view text(const char* s, uint32_t len) { return s ? std::string_view(s, len) : std::string_view(); }
std::string_view text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

void writeValue(json::Writer& w, const bson_value_t& v) {
    switch (v.value_type) {
        case BSON_TYPE_DOUBLE: w.Double(v.value.v_double); break;
        case BSON_TYPE_UTF8: w.String(text(v.value.v_utf8.str, v.value.v_utf8.len)); break;
        case BSON_TYPE_DOCUMENT: writeDocument(w, Raw{v.value.v_doc.data, v.value.v_doc.data_len}); break;
        case BSON_TYPE_ARRAY: writeArray(w, Raw{v.value.v_doc.data, v.value.v_doc.data_len}); break;
        case BSON_TYPE_BINARY: {
            const auto& b = v.value.v_binary;
            w.String(base64(b.data, b.data ? b.data_len : 0));
            break;
        }
        case BSON_TYPE_OID: w.Raw(quotedHex(v.value.v_oid).view()); break;
        case BSON_TYPE_BOOL: w.Bool(v.value.v_bool); break;
        case BSON_TYPE_DATE_TIME: {
            std::string& out = w.RawValue();
            out += '"';
            timefmt::AppendRfc3339LocalMillis(out, v.value.v_datetime);
            out += '"';
            break;
        }
        case BSON_TYPE_INT32: w.Int(v.value.v_int32); break;
        case BSON_TYPE_INT64: w.Int(v.value.v_int64); break;
        case BSON_TYPE_DECIMAL128: {
            char digits[BSON_DECIMAL128_STRING];
            bson_decimal128_to_string(&v.value.v_decimal128, digits);
            w.String(digits);
            break;
        }
        case BSON_TYPE_REGEX:
            w.BeginObject().Key("options").String(text(v.value.v_regex.options));
            w.Key("pattern").String(text(v.value.v_regex.regex)).EndObject();
            break;
        case BSON_TYPE_TIMESTAMP:
            w.BeginObject().Key("i").Uint(v.value.v_timestamp.increment).Key("t").Uint(v.value.v_timestamp.timestamp);
            w.EndObject();
            break;
        case BSON_TYPE_CODE:
        case BSON_TYPE_CODEWSCOPE:
        case BSON_TYPE_SYMBOL: w.String(codeText(v)); break;
        case BSON_TYPE_DBPOINTER: {
            const auto& p = v.value.v_dbpointer;
            w.BeginObject()
                .Key("$id")
                .Raw(quotedHex(p.oid).view())
                .Key("$ref")
                .String(text(p.collection, p.collection_len));
            w.EndObject();
            break;
        }
        case BSON_TYPE_MINKEY: w.BeginObject().Key("$minKey").Int(1).EndObject(); break;
        case BSON_TYPE_MAXKEY: w.BeginObject().Key("$maxKey").Int(1).EndObject(); break;
        default: w.Null(); break;  // null, undefined, anything newer
    }
}

constexpr bson_value_t kNull = {BSON_TYPE_NULL, 0, {}};

// The element the iterator is on, decoded; null for anything libbson cannot decode.
const bson_value_t& valueOf(bson_iter_t& it) {
    const bson_value_t* v = bson_iter_value(&it);
    return v != nullptr ? *v : kNull;
}

// Like valueOf, into `out`. The common types are read with their own accessors: copying the
// whole value that libbson has just stored field by field stalls on every member.
void readValue(bson_iter_t& it, bson_value_t& out) {
    auto& v = out.value;
    out.value_type = bson_iter_type(&it);
    switch (out.value_type) {
        case BSON_TYPE_UTF8: v.v_utf8.str = const_cast<char*>(bson_iter_utf8(&it, &v.v_utf8.len)); return;
        case BSON_TYPE_OID: v.v_oid = *bson_iter_oid(&it); return;
        case BSON_TYPE_DATE_TIME: v.v_datetime = bson_iter_date_time(&it); return;
        case BSON_TYPE_INT32: v.v_int32 = bson_iter_int32(&it); return;
        case BSON_TYPE_INT64: v.v_int64 = bson_iter_int64(&it); return;
        case BSON_TYPE_DOUBLE: v.v_double = bson_iter_double(&it); return;
        case BSON_TYPE_BOOL: v.v_bool = bson_iter_bool(&it); return;
        case BSON_TYPE_DOCUMENT:
        case BSON_TYPE_ARRAY: {
            const uint8_t* data = nullptr;
            (out.value_type == BSON_TYPE_ARRAY ? bson_iter_array : bson_iter_document)(&it, &v.v_doc.data_len, &data);
            v.v_doc.data = const_cast<uint8_t*>(data);
            return;
        }
        default: out = valueOf(it); return;
    }
}

void writeSorted(json::Writer& w, const Entry* entries, size_t n, uint32_t* order) {
    // Insertion sort of positions: stable (of duplicate keys the last one written wins)
    // and cheap for the few keys of a stored document.
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t j = i;
        while (j > 0 && keyLess(entries[i], entries[order[j - 1]])) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = i;
    }
    w.BeginObject();
    for (size_t i = 0; i < n; ++i) {
        const Entry& e = entries[order[i]];
        if (i + 1 < n && sameKey(entries[order[i + 1]], e)) continue;
        w.Key(e.Key());
        writeValue(w, e.value);
    }
    w.EndObject();
}

// A document that cannot be read is written as {} (an array as []): never a failure.
void writeDocument(json::Writer& w, Raw doc) {
    bson_iter_t it;
    if (doc.data == nullptr || !bson_iter_init_from_data(&it, doc.data, doc.len)) {
        w.BeginObject().EndObject();
        return;
    }
    // Stored documents rarely have many keys: sort them on the stack.
    constexpr size_t kInline = 32;
    Entry inlineEntries[kInline];
    uint32_t inlineOrder[kInline];
    std::vector<Entry> heap;
    size_t n = 0;
    while (bson_iter_next(&it)) {
        if (n == kInline) heap.assign(inlineEntries, inlineEntries + kInline);
        // Filled in place: a temporary Entry copied in costs more than the decoding.
        Entry& e = n < kInline ? inlineEntries[n] : heap.emplace_back();
        e.key = bson_iter_key(&it);
        e.keyLen = bson_iter_key_len(&it);
        e.head = keyHead(e.key, e.keyLen);
        readValue(it, e.value);
        ++n;
    }
    if (heap.empty()) {
        writeSorted(w, inlineEntries, n, inlineOrder);
    } else {
        std::vector<uint32_t> order(n);
        writeSorted(w, heap.data(), n, order.data());
    }
}

void writeArray(json::Writer& w, Raw array) {
    w.BeginArray();
    bson_iter_t it;
    if (array.data != nullptr && bson_iter_init_from_data(&it, array.data, array.len)) {
        while (bson_iter_next(&it)) writeValue(w, valueOf(it));
    }
    w.EndArray();
}

}  // namespace

void WriteBsonJson(json::Writer& w, const bson_t& doc) { writeDocument(w, Raw{bson_get_data(&doc), doc.len}); }

}  // namespace wren::db
