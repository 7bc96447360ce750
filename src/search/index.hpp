#pragma once
// The full-text index of one copy, on its local disk: the only user of Xapian. Chinese
// and Japanese text is indexed as character unigrams and bigrams (so two-character words
// match without a dictionary), other text as words with English stems; case is folded by
// the index and width by FoldWidth. Every call takes one lock: the index is one writable
// database, searched where it is written, so a search sees every change put before it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "search/text.hpp"
#include "util/error.hpp"

namespace wren::search {

// One record as the index keeps it.
struct Entry {
    std::string id;       // 24 hexadecimal characters
    std::string cid;      // the category's identifier, or empty
    std::string title;    // weighted highest
    std::string summary;  // weighted above the body
    std::string text;     // the body's readable text (StripMarkup)
    std::string item;     // the record's list item as JSON, handed back unchanged by Find
};

// What an entry's stored form hashes to: a rescan puts only entries whose hash changed.
std::string Fingerprint(const Entry& e);

struct Query {
    std::string text;  // the reader's words, never parsed as operators
    std::string cid;   // only entries of this category when not empty
    uint64_t offset = 0;
    uint64_t limit = 10;
};

struct Hit {
    std::string item;
    double score = 0;  // relevance, higher is better; comparable within one answer only
    Snippet snippet;
};

struct Page {
    std::vector<Hit> hits;
    uint64_t total = 0;  // entries matching, paging not applied: exact up to 1,000 past the page
};

class Index {
public:
    // The error code of an Open that found the folder's index unreadable (not merely held).
    static constexpr int kUnreadable = 1;
    // Opens (making it if needed) the index in `dir`; fails when another process holds it.
    static Result<std::unique_ptr<Index>> Open(const std::string& dir);
    ~Index();

    Status Put(const Entry& e);  // adds or replaces the entry of e.id
    Status Remove(std::string_view id);
    Status Commit();  // makes the changes durable; searches see them before it too
    Result<Page> Find(const Query& q) const;
    // Every entry's identifier with its Fingerprint.
    Result<std::map<std::string, std::string>> Fingerprints() const;
    // Whether a whole build has finished in this folder once (kept across restarts).
    bool Built() const;
    Status MarkBuilt();
    uint64_t Count() const;

private:
    struct Db;
    explicit Index(std::unique_ptr<Db> db);
    mutable std::mutex mu_;
    std::unique_ptr<Db> db_;
};

}  // namespace wren::search
