// Seeds the static address rewrite benchmark: N articles with a cover and a B-byte body,
// in a fresh collection; every k-th article's texts hold the old address (k 0: none).
// Prints the bytes of the fields the rewrite loads ("_id", "cover", "content") last.
//   bench_static_rewrite_seed --mongo URL --db NAME --origin ADDR [--count 10000] [--body 2048] [--every 1]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/mongo.hpp"

namespace {

using namespace wren;

struct Args {
    std::string mongo, db, origin;
    int count = 10000, body = 2048, every = 1;
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--mongo") a.mongo = v;
        else if (k == "--db") a.db = v;
        else if (k == "--origin") a.origin = v;
        else if (k == "--count") a.count = std::atoi(v.c_str());
        else if (k == "--body") a.body = std::atoi(v.c_str());
        else if (k == "--every") a.every = std::atoi(v.c_str());
    }
    return a;
}

// Markup with an image address every few hundred bytes, padded to `size`.
std::string body(int i, const std::string& origin, int size) {
    std::string out;
    while (static_cast<int>(out.size()) < size) {
        out += "<p>Paragraph " + std::to_string(i) + " of the article, with some text around an image.</p>";
        out += "<img src=\"" + origin + "/images/" + std::to_string(i) + ".png\">";
    }
    out.resize(static_cast<size_t>(size));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const Args a = parse(argc, argv);
    if (a.mongo.empty() || a.db.empty() || a.origin.empty()) {
        std::fprintf(stderr, "usage: %s --mongo URL --db NAME --origin ADDR [--count N] [--body BYTES]\n", argv[0]);
        return 2;
    }
    mongo::Init();
    bson_error_t err;
    mongo::UriPtr uri(mongoc_uri_new_with_error(a.mongo.c_str(), &err));
    if (!uri) {
        std::fprintf(stderr, "%s\n", err.message);
        return 1;
    }
    mongo::ClientPtr client(mongoc_client_new_from_uri(uri.get()));
    mongo::CollectionPtr coll(mongoc_client_get_collection(client.get(), a.db.c_str(), "article"));
    mongoc_collection_drop(coll.get(), &err);  // absent is fine

    size_t projected = 0;
    constexpr int kBatch = 500;
    for (int start = 0; start < a.count; start += kBatch) {
        std::vector<mongo::BsonPtr> docs;
        std::vector<const bson_t*> ptrs;
        for (int i = start; i < std::min(a.count, start + kBatch); ++i) {
            const bool old = a.every > 0 && i % a.every == 0;
            const std::string base = old ? a.origin : std::string("https://elsewhere.example.com/files");
            const std::string cover = base + "/covers/" + std::to_string(i) + ".jpg";
            const std::string content = body(i, base, a.body);
            bson_oid_t oid;
            bson_oid_init(&oid, nullptr);
            mongo::BsonPtr d(BCON_NEW("_id", BCON_OID(&oid), "title", BCON_UTF8("article"), "cover",
                                      BCON_UTF8(cover.c_str()), "content", BCON_UTF8(content.c_str()), "sort",
                                      BCON_INT32(i)));
            projected += 12 + cover.size() + content.size();
            ptrs.push_back(d.get());
            docs.push_back(std::move(d));
        }
        if (!mongoc_collection_insert_many(coll.get(), ptrs.data(), ptrs.size(), nullptr, nullptr, &err)) {
            std::fprintf(stderr, "insert: %s\n", err.message);
            return 1;
        }
    }
    std::printf("%zu\n", projected);
    return 0;
}
