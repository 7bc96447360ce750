// Articles of realistic length for the search benchmark: each about 400 characters of mixed
// Chinese and English drawn from fixed word lists with a fixed seed, so every run searches
// the same corpus. Inserted in batches straight through libmongoc.
//   bench_search_seed --mongo URL --db NAME [--count 20000]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "store/mongo.hpp"

namespace {

using namespace wren;

const std::vector<std::string> kEnglish = {
    "warehouse", "robot",  "parcel",   "energy",  "report",    "festival", "harbour",  "software",  "network",
    "customer",  "solar",  "factory",  "design",  "quality",   "training", "service",  "platform",  "delivery",
    "planning",  "budget", "research", "spring",  "autumn",    "winter",   "summer",   "project",   "partner",
    "digital",   "market", "supply",   "chain",   "logistics", "safety",   "engineer", "workshop",  "visitor",
    "schedule",  "growth", "carbon",   "battery", "sensor",    "scanner",  "terminal", "inventory", "module"};
const std::vector<std::string> kChinese = {
    "发布", "官网", "仓储", "系统", "报告", "能源", "光伏", "园区", "客户", "服务", "平台", "数据", "管理", "物流",
    "智能", "工厂", "设计", "质量", "培训", "市场", "供应", "安全", "工程", "车间", "访客", "计划", "增长", "碳排",
    "电池", "扫码", "终端", "库存", "模块", "项目", "伙伴", "数字", "研发", "预算", "交付", "网络", "年度", "社区"};

// Stops once the estimated length n reaches chars. n is kept by hand because out.size() counts
// UTF-8 bytes, three for each of these Chinese characters. The last word can overshoot: from n =
// 22 with chars = 24, an English word ends at 30.
std::string text(std::mt19937& rng, size_t chars) {
    std::string out;
    size_t n = 0;
    std::uniform_int_distribution<size_t> en(0, kEnglish.size() - 1), zh(0, kChinese.size() - 1), mix(0, 2);
    while (n < chars) {
        if (mix(rng) == 0) {
            out += kEnglish[en(rng)] + " ";
            // A flat estimate for any English word with its space, whatever its real length.
            n += 8;
        } else {
            out += kChinese[zh(rng)];
            n += 2;
        }
        // n is always even, so this holds only when it lands exactly on a multiple of 40; a step
        // from 38 to 46 adds no stop. The stop itself is not counted in n.
        if (n % 40 < 2) out += "。";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string url, db;
    int count = 20000;
    // Reads flags in pairs with their values; an unknown flag is skipped along with its value, and
    // a last flag without one is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--mongo") url = v;
        else if (k == "--db") db = v;
        else if (k == "--count") count = std::atoi(v.c_str());
    }
    mongo::Init();
    bson_error_t err;
    mongo::UriPtr uri(mongoc_uri_new_with_error(url.c_str(), &err));
    if (!uri) {
        std::fprintf(stderr, "search_seed: %s\n", err.message);
        return 2;
    }
    mongo::Handle h{mongo::PoolPtr(mongoc_client_pool_new(uri.get()), mongo::PoolDeleter{}), db};
    auto c = h.GetCollection("article");
    if (!c) {
        std::fprintf(stderr, "search_seed: %s\n", c.error().Text().c_str());
        return 1;
    }
    // Removes every article already in the named database, so a second run replaces the corpus
    // instead of adding to it. The result is not checked.
    mongoc_collection_drop(c->get(), &err);
    std::mt19937 rng(42);
    constexpr int kBatch = 500;
    // A count of 1200 goes in as batches of 500, 500 and 200.
    for (int from = 0; from < count; from += kBatch) {
        // docs owns the documents while ptrs holds the plain pointers that the insert call takes,
        // so docs has to outlive that call.
        std::vector<mongo::BsonPtr> docs;
        std::vector<const bson_t*> ptrs;
        for (int i = from; i < std::min(count, from + kBatch); ++i) {
            const std::string title = text(rng, 24), summary = text(rng, 60),
                              content = "<p>" + text(rng, 160) + "</p><p>" + text(rng, 160) + "</p>";
            // BCON_NEW copies the strings, so they may end with this iteration. Times are in
            // milliseconds, one second apart per article, and sort cycles through 0 to 6; the LL
            // suffix keeps the product in 64 bits for large counts.
            docs.emplace_back(BCON_NEW("title", BCON_UTF8(title.c_str()), "type", BCON_UTF8("news"), "summary",
                                       BCON_UTF8(summary.c_str()), "content", BCON_UTF8(content.c_str()), "sort",
                                       BCON_INT32(i % 7), "createTime", BCON_DATE_TIME(1700000000000LL + i * 1000LL),
                                       "updateTime", BCON_DATE_TIME(1700000000000LL + i * 1000LL)));
            ptrs.push_back(docs.back().get());
        }
        if (!mongoc_collection_insert_many(c->get(), ptrs.data(), ptrs.size(), nullptr, nullptr, &err)) {
            std::fprintf(stderr, "search_seed: %s\n", err.message);
            // Batches inserted before the failure stay in the collection.
            return 1;
        }
    }
    std::printf("%d articles\n", count);
    return 0;
}
