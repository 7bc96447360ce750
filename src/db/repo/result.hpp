#pragma once
// What the repository gives back: the page of a page search and the summaries of
// deletion and update, with the JSON forms that clients receive.
#include <bson/bson.h>

#include <cstdint>
#include <vector>

#include "util/json.hpp"

namespace wren::repo {

// Stored documents, back to back in one buffer, as a cursor returned them.
class DocList {
public:
    void Push(const bson_t& doc);
    size_t size() const { return offsets_.size(); }
    bool empty() const { return offsets_.empty(); }

    // Calls f(const bson_t&) for each document in order.
    template <class F>
    void ForEach(F&& f) const {
        for (size_t i = 0; i < offsets_.size(); ++i) {
            const size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : bytes_.size();
            bson_t doc;
            if (bson_init_static(&doc, bytes_.data() + offsets_[i], end - offsets_[i])) f(static_cast<const bson_t&>(doc));
        }
    }

private:
    std::vector<uint8_t> bytes_;
    std::vector<size_t> offsets_;
};

struct PageResult {
    DocList List;       // the documents of the page, as stored (after the projection)
    int64_t Total = 0;  // documents matching the filter, paging not applied
    int64_t Page = 0;   // as requested
    int64_t Size = 0;   // as requested
};

struct DeleteSummary {
    int64_t DeletedCount = 0;
};

// Nothing is ever upserted: "UpsertedCount" is 0 and "UpsertedID" null.
struct UpdateSummary {
    int64_t MatchedCount = 0;
    int64_t ModifiedCount = 0;
    int64_t UpsertedCount = 0;
};

// {"list":[...],"total":n,"page":p,"size":s}; each item as db::WriteBsonJson writes it.
void WriteJson(json::Writer& w, const PageResult& page);
// {"DeletedCount":n}
void WriteJson(json::Writer& w, const DeleteSummary& summary);
// {"MatchedCount":n,"ModifiedCount":n,"UpsertedCount":0,"UpsertedID":null}
void WriteJson(json::Writer& w, const UpdateSummary& summary);

}  // namespace wren::repo
