/*
 * Keeps stored documents back to back in one byte buffer and turns repository results into JSON.
 * One vector holds the bytes, the other where each document starts; a document ends where the next
 * begins, so the two must grow and empty together.
 */
#include "db/repo/result.hpp"

#include <bson/bson.h>

#include "db/bson_json.hpp"

namespace wren::repo {

void DocList::Push(const bson_t& doc) {
    // Taken before the bytes are appended: after documents of 40 and 25 bytes the offsets are 0
    // and 40.
    offsets_.push_back(bytes_.size());
    const uint8_t* data = bson_get_data(&doc);
    bytes_.insert(bytes_.end(), data, data + doc.len);
}

void DocList::Clear() {
    // Swapping with an empty temporary frees the capacity too, which clear() would keep.
    std::vector<uint8_t>().swap(bytes_);
    std::vector<size_t>().swap(offsets_);
}

void DocList::ForEach(const std::function<void(const bson_t&)>& f) const {
    for (size_t i = 0; i < offsets_.size(); ++i) {
        const size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : bytes_.size();
        bson_t doc;
        // A view into the buffer, good only during the call; f must not push to this list.
        if (bson_init_static(&doc, bytes_.data() + offsets_[i], end - offsets_[i])) f(doc);
    }
}

void WriteJson(json::Writer& w, const bson_t& doc) { db::WriteBsonJson(w, doc); }

void WriteJson(json::Writer& w, const PageResult& page) {
    w.BeginObject().Key("list").BeginArray();
    page.List.ForEach([&](const bson_t& doc) { db::WriteBsonJson(w, doc); });
    w.EndArray();
    w.Key("total").Int(page.Total).Key("page").Int(page.Page).Key("size").Int(page.Size);
    w.EndObject();
}

void WriteJson(json::Writer& w, const DeleteSummary& summary) {
    w.BeginObject().Key("DeletedCount").Int(summary.DeletedCount).EndObject();
}

void WriteJson(json::Writer& w, const UpdateSummary& summary) {
    w.BeginObject()
        .Key("MatchedCount")
        .Int(summary.MatchedCount)
        .Key("ModifiedCount")
        .Int(summary.ModifiedCount)
        .Key("UpsertedCount")
        .Int(summary.UpsertedCount)
        .Key("UpsertedID")
        .Null()
        .EndObject();
}

}  // namespace wren::repo
