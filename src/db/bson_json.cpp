#include "db/bson_json.hpp"

#include <string_view>
#include <vector>

#include "db/bson_util.hpp"
#include "util/timefmt.hpp"

namespace wren::db {
namespace {

// A member of the document being written: its key and where its element starts
// (iterators are large; positions are cheap to sort).
struct Entry {
    std::string_view key;
    uint32_t offset;
};

bool keyLess(std::string_view a, std::string_view b) {
    // Keys are short: a plain loop beats a library call.
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

// Stored data of one document (or array) and its length.
struct Raw {
    const uint8_t* data;
    uint32_t len;
};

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
std::string_view codeText(bson_iter_t& it) {
    const bson_value_t* v = bson_iter_value(&it);
    switch (v->value_type) {
        case BSON_TYPE_CODE: return {v->value.v_code.code, v->value.v_code.code_len};
        case BSON_TYPE_CODEWSCOPE: return {v->value.v_codewscope.code, v->value.v_codewscope.code_len};
        case BSON_TYPE_SYMBOL: return {v->value.v_symbol.symbol, v->value.v_symbol.len};
        default: return {};
    }
}

void writeNested(json::Writer& w, bson_iter_t& parent) {
    Raw raw{nullptr, 0};
    if (BSON_ITER_HOLDS_ARRAY(&parent)) {
        bson_iter_array(&parent, &raw.len, &raw.data);
        writeArray(w, raw);
    } else {
        bson_iter_document(&parent, &raw.len, &raw.data);
        writeDocument(w, raw);
    }
}

void writeValue(json::Writer& w, bson_iter_t& it) {
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_DOUBLE: w.Double(bson_iter_double(&it)); break;
        case BSON_TYPE_UTF8: w.String(IterUtf8(it)); break;
        case BSON_TYPE_DOCUMENT:
        case BSON_TYPE_ARRAY: writeNested(w, it); break;
        case BSON_TYPE_BINARY: {
            bson_subtype_t subtype;
            uint32_t len = 0;
            const uint8_t* data = nullptr;
            bson_iter_binary(&it, &subtype, &len, &data);
            w.String(base64(data, data ? len : 0));
            break;
        }
        case BSON_TYPE_OID: w.Raw(quotedHex(*bson_iter_oid(&it)).view()); break;
        case BSON_TYPE_BOOL: w.Bool(bson_iter_bool(&it)); break;
        case BSON_TYPE_DATE_TIME: {
            std::string& out = w.RawValue();
            out += '"';
            timefmt::AppendRfc3339LocalMillis(out, bson_iter_date_time(&it));
            out += '"';
            break;
        }
        case BSON_TYPE_INT32: w.Int(bson_iter_int32(&it)); break;
        case BSON_TYPE_INT64: w.Int(bson_iter_int64(&it)); break;
        case BSON_TYPE_DECIMAL128: {
            bson_decimal128_t dec;
            char text[BSON_DECIMAL128_STRING];
            bson_iter_decimal128(&it, &dec);
            bson_decimal128_to_string(&dec, text);
            w.String(text);
            break;
        }
        case BSON_TYPE_REGEX: {
            const char* options = nullptr;
            const char* pattern = bson_iter_regex(&it, &options);
            w.BeginObject().Key("options").String(options ? options : "").Key("pattern").String(pattern ? pattern : "");
            w.EndObject();
            break;
        }
        case BSON_TYPE_TIMESTAMP: {
            uint32_t t = 0, i = 0;
            bson_iter_timestamp(&it, &t, &i);
            w.BeginObject().Key("i").Uint(i).Key("t").Uint(t).EndObject();
            break;
        }
        case BSON_TYPE_CODE:
        case BSON_TYPE_CODEWSCOPE:
        case BSON_TYPE_SYMBOL: w.String(codeText(it)); break;
        case BSON_TYPE_DBPOINTER: {
            uint32_t len = 0;
            const char* coll = nullptr;
            const bson_oid_t* oid = nullptr;
            bson_iter_dbpointer(&it, &len, &coll, &oid);
            w.BeginObject().Key("$id").Raw(quotedHex(*oid).view()).Key("$ref").String(std::string_view(coll, len));
            w.EndObject();
            break;
        }
        case BSON_TYPE_MINKEY: w.BeginObject().Key("$minKey").Int(1).EndObject(); break;
        case BSON_TYPE_MAXKEY: w.BeginObject().Key("$maxKey").Int(1).EndObject(); break;
        default: w.Null(); break;  // null, undefined, anything newer
    }
}

void writeSorted(json::Writer& w, Raw doc, const Entry* entries, size_t n, uint32_t* order) {
    // Insertion sort of positions: stable (of duplicate keys the last one written wins)
    // and cheap for the few keys of a stored document.
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t j = i;
        while (j > 0 && keyLess(entries[i].key, entries[order[j - 1]].key)) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = i;
    }
    w.BeginObject();
    for (size_t i = 0; i < n; ++i) {
        const Entry& e = entries[order[i]];
        if (i + 1 < n && entries[order[i + 1]].key == e.key) continue;
        bson_iter_t it;
        if (!bson_iter_init_from_data_at_offset(&it, doc.data, doc.len, e.offset, static_cast<uint32_t>(e.key.size()))) {
            continue;
        }
        w.Key(e.key);
        writeValue(w, it);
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
        const Entry e{std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)), bson_iter_offset(&it)};
        if (n < kInline) {
            inlineEntries[n] = e;
        } else {
            if (heap.empty()) heap.assign(inlineEntries, inlineEntries + kInline);
            heap.push_back(e);
        }
        ++n;
    }
    if (heap.empty()) {
        writeSorted(w, doc, inlineEntries, n, inlineOrder);
    } else {
        std::vector<uint32_t> order(n);
        writeSorted(w, doc, heap.data(), n, order.data());
    }
}

void writeArray(json::Writer& w, Raw array) {
    w.BeginArray();
    bson_iter_t it;
    if (array.data != nullptr && bson_iter_init_from_data(&it, array.data, array.len)) {
        while (bson_iter_next(&it)) writeValue(w, it);
    }
    w.EndArray();
}

}  // namespace

void WriteBsonJson(json::Writer& w, const bson_t& doc) { writeDocument(w, Raw{bson_get_data(&doc), doc.len}); }

}  // namespace wren::db
