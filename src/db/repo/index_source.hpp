#pragma once
// Stored documents as the search index reads them: the list item a search answer hands
// back, and the texts it indexes.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/repo/repo.hpp"

namespace wren::repo {

struct IndexSource {
    std::string id;   // 24 lower-case hexadecimal characters
    std::string cid;  // the same, or empty when the document has none
    std::string title;
    std::string summary;
    std::string content;  // the body as stored (markup)
    std::string item;     // the list fields as list answers write the document
};

// Every document of the collection, in cursor order.
Status RepoIndexSources(const RepoSession& s, std::string_view collection, const std::vector<std::string>& listFields,
                        const std::function<void(IndexSource&&)>& each);
// The document with that identifier; nullopt when there is none.
Result<std::optional<IndexSource>> RepoIndexSource(const RepoSession& s, std::string_view collection,
                                                   std::string_view id, const std::vector<std::string>& listFields);

}  // namespace wren::repo
