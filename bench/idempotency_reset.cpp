// Empties the retried-write benchmark's database between runs (its categories and kept
// answers), so each run starts from the same small collections.
//   bench_idempotency_reset MONGO_URL DB
#include <cstdio>
#include <string>

#include "store/mongo.hpp"

int main(int argc, char** argv) {
    using namespace wren;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MONGO_URL DB\n", argv[0]);
        return 2;
    }
    mongo::Init();
    bson_error_t err;
    mongo::UriPtr uri(mongoc_uri_new_with_error(argv[1], &err));
    if (!uri) {
        std::fprintf(stderr, "%s\n", err.message);
        return 1;
    }
    mongo::ClientPtr client(mongoc_client_new_from_uri(uri.get()));
    // Collections, not the database: the test database's files stay open under a running service.
    for (const char* name : {"category", "idempotency_keys"}) {
        mongo::CollectionPtr c(mongoc_client_get_collection(client.get(), argv[2], name));
        if (!mongoc_collection_drop(c.get(), &err) && err.code != 26) {  // 26: no such collection
            std::fprintf(stderr, "%s\n", err.message);
            return 1;
        }
    }
    return 0;
}
