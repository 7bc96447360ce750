// The reference side of the article load benchmark: the same database commands that
// the article endpoints issue, straight through libmongoc, from N threads for a while.
// Reports operations per second and this process's CPU time and context switches (voluntary,
// involuntary) per operation, all threads together.
//   bench_article_mongo_loop --mongo URL --db NAME --mode seed|list|search|detail
//                            [--threads 16] [--seconds 10] [--count 2000] [--id HEX]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "store/mongo.hpp"

namespace {

using namespace wren;

struct Args {
    std::string mongo, db, mode, id;
    int threads = 16, seconds = 10, count = 2000;
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--mongo") a.mongo = v;
        else if (k == "--db") a.db = v;
        else if (k == "--mode") a.mode = v;
        else if (k == "--id") a.id = v;
        else if (k == "--threads") a.threads = std::atoi(v.c_str());
        else if (k == "--seconds") a.seconds = std::atoi(v.c_str());
        else if (k == "--count") a.count = std::atoi(v.c_str());
    }
    return a;
}

// CPU seconds and context switches of the whole process: RUSAGE_SELF sums every thread,
// those already ended included.
struct Usage {
    double cpu = 0;
    long voluntary = 0, involuntary = 0;
};

Usage usage() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return {static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
            ru.ru_nvcsw, ru.ru_nivcsw};
}

mongo::BsonPtr projection() {
    mongo::BsonPtr p(BCON_NEW("projection", "{", "_id", BCON_INT32(1), "cid", BCON_INT32(1), "title", BCON_INT32(1),
                              "type", BCON_INT32(1), "cover", BCON_INT32(1), "summary", BCON_INT32(1), "createTime",
                              BCON_INT32(1), "updateTime", BCON_INT32(1), "}", "sort", "{", "sort", BCON_INT32(1),
                              "createTime", BCON_INT32(-1), "}", "limit", BCON_INT64(10), "skip", BCON_INT64(0)));
    return p;
}

// One page as the list endpoint reads it: find with sort, projection and limit, then count.
bool pageOp(mongoc_collection_t* coll, const bson_t* filter, const bson_t* opts) {
    mongo::CursorPtr cur(mongoc_collection_find_with_opts(coll, filter, opts, nullptr));
    const bson_t* doc;
    size_t n = 0;
    while (mongoc_cursor_next(cur.get(), &doc)) ++n;
    bson_error_t err;
    if (mongoc_cursor_error(cur.get(), &err)) return false;
    return mongoc_collection_count_documents(coll, filter, nullptr, nullptr, nullptr, &err) >= 0 && n > 0;
}

bool detailOp(mongoc_collection_t* coll, const bson_t* filter) {
    mongo::BsonPtr opts(BCON_NEW("limit", BCON_INT64(1)));
    mongo::CursorPtr cur(mongoc_collection_find_with_opts(coll, filter, opts.get(), nullptr));
    const bson_t* doc;
    return mongoc_cursor_next(cur.get(), &doc);
}

int seed(const mongo::Handle& h, int count) {
    auto c = h.GetCollection("article");
    if (!c) {
        std::fprintf(stderr, "seed: %s\n", c.error().Text().c_str());
        return 1;
    }
    bson_error_t err;
    mongoc_collection_drop(c->get(), &err);
    const std::string content(1000, 'c');
    for (int i = 0; i < count; ++i) {
        bson_oid_t cid;
        bson_oid_init_from_string(&cid, "65a000000000000000000001");
        const std::string title = "article number " + std::to_string(i) + (i % 10 == 0 ? " wren" : "");
        mongo::BsonPtr doc(BCON_NEW(
            "cid", BCON_OID(&cid), "title", BCON_UTF8(title.c_str()), "type", BCON_UTF8("news"), "cover",
            BCON_UTF8("/asset/images/cover.png"), "summary", BCON_UTF8("a short summary of the article"), "content",
            BCON_UTF8(content.c_str()), "sort", BCON_INT32(i % 7), "createTime",
            BCON_DATE_TIME(1700000000000LL + i * 1000LL), "updateTime", BCON_DATE_TIME(1700000000000LL + i * 1000LL)));
        if (!mongoc_collection_insert_one(c->get(), doc.get(), nullptr, nullptr, &err)) {
            std::fprintf(stderr, "seed: %s\n", err.message);
            return 1;
        }
    }
    // Print one identifier for the detail runs.
    mongo::BsonPtr empty(bson_new());
    mongo::CursorPtr cur(mongoc_collection_find_with_opts(c->get(), empty.get(), nullptr, nullptr));
    const bson_t* doc;
    bson_iter_t it;
    if (mongoc_cursor_next(cur.get(), &doc) && bson_iter_init_find(&it, doc, "_id")) {
        char hex[25];
        bson_oid_to_string(bson_iter_oid(&it), hex);
        std::printf("%s\n", hex);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Args a = parse(argc, argv);
    mongo::Init();
    bson_error_t err;
    mongo::UriPtr uri(mongoc_uri_new_with_error(a.mongo.c_str(), &err));
    if (!uri) {
        std::fprintf(stderr, "uri: %s\n", err.message);
        return 2;
    }
    mongo::Handle h{mongo::PoolPtr(mongoc_client_pool_new(uri.get()), mongo::PoolDeleter{}), a.db};
    mongoc_client_pool_max_size(h.Client.get(), static_cast<uint32_t>(a.threads + 1));
    if (a.mode == "seed") return seed(h, a.count);

    mongo::BsonPtr opts = projection();
    mongo::BsonPtr filter(bson_new());
    if (a.mode == "search") filter.reset(BCON_NEW("title", "{", "$regex", BCON_UTF8("wren"), "}"));
    if (a.mode == "detail") {
        bson_oid_t oid;
        bson_oid_init_from_string(&oid, a.id.c_str());
        filter.reset(BCON_NEW("_id", BCON_OID(&oid)));
    }

    std::atomic<long> ops{0}, failures{0};
    std::atomic<bool> stop{false};
    const Usage u0 = usage();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < a.threads; ++t) {
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                auto c = h.GetCollection("article");
                const bool ok = c && (a.mode == "detail" ? detailOp(c->get(), filter.get())
                                                         : pageOp(c->get(), filter.get(), opts.get()));
                (ok ? ops : failures).fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(a.seconds));
    stop = true;
    for (auto& t : threads) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Usage u1 = usage();
    const long n = ops.load();
    const double per = n ? 1.0 / static_cast<double>(n) : 0.0;
    std::printf(
        "mode=%s threads=%d ops=%ld failures=%ld ops_per_s=%.1f cpu_us_per_op=%.1f vcsw_per_op=%.3f "
        "ivcsw_per_op=%.3f\n",
        a.mode.c_str(), a.threads, n, failures.load(), static_cast<double>(n) / wall, (u1.cpu - u0.cpu) * per * 1e6,
        static_cast<double>(u1.voluntary - u0.voluntary) * per,
        static_cast<double>(u1.involuntary - u0.involuntary) * per);
    return failures.load() ? 1 : 0;
}
