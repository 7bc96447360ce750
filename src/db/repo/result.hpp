#pragma once
// What the repository gives back: the page of a page search and the summaries of
// deletion and update, with the JSON forms that clients receive.
#include <cstdint>
#include <functional>
#include <vector>

#include "store/handle.hpp"
#include "util/json.hpp"

namespace wren::repo {

// Stored documents, back to back in one buffer, as a cursor returned them.
class DocList {
public:
    void Push(const bson_t& doc);
    size_t size() const { return offsets_.size(); }
    bool empty() const { return offsets_.empty(); }
    // The documents' bytes as stored.
    size_t Bytes() const { return bytes_.size(); }
    // Drops every document and gives their memory back.
    void Clear();

    // Calls f for each document in order.
    void ForEach(const std::function<void(const bson_t&)>& f) const;

private:
    std::vector<uint8_t> bytes_;
    std::vector<size_t> offsets_;
};

struct PageResult {
    DocList List;          // the documents of the page, as stored (after the projection)
    int64_t Total = 0;     // documents matching the filter, paging not applied
    int64_t Page = 0;      // as requested
    int64_t Size = 0;      // as requested
    bool Spilled = false;  // the documents went to PageSearchOptions::Spill: List is empty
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

// One document of a page as the page's list writes it.
void WriteJson(json::Writer& w, const bson_t& doc);
// {"list":[...],"total":n,"page":p,"size":s}; each item as db::WriteBsonJson writes it.
void WriteJson(json::Writer& w, const PageResult& page);
// {"DeletedCount":n}
void WriteJson(json::Writer& w, const DeleteSummary& summary);
// {"MatchedCount":n,"ModifiedCount":n,"UpsertedCount":0,"UpsertedID":null}
void WriteJson(json::Writer& w, const UpdateSummary& summary);

}  // namespace wren::repo
