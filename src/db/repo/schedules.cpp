#include "db/repo/schedules.hpp"

#include <bson/bson.h>

#include "store/mongo.hpp"

namespace wren::repo {

Result<ScheduleCounts> CountSchedules(const RepoSession& s, std::string_view collection, int64_t overdueBeforeMs) {
    auto coll = s.Client.GetCollection(std::string(collection));
    if (!coll) return Fail(coll.error());
    // BSON type 9 is a date: a time cleared to null is no schedule.
    mongo::BsonPtr filter(BCON_NEW("$or", "[", "{", "publishAt", "{", "$type", BCON_INT32(9), "}", "}", "{",
                                   "unpublishAt", "{", "$type", BCON_INT32(9), "}", "}", "]"));
    mongo::BsonPtr opts(BCON_NEW("projection", "{", "publishAt", BCON_INT32(1), "unpublishAt", BCON_INT32(1), "}"));
    mongo::CursorPtr cursor(mongoc_collection_find_with_opts(coll->get(), filter.get(), opts.get(), nullptr));
    ScheduleCounts out;
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
        for (const char* field : {"publishAt", "unpublishAt"}) {
            bson_iter_t it;
            if (!bson_iter_init_find(&it, doc, field) || !BSON_ITER_HOLDS_DATE_TIME(&it)) continue;
            ++out.pending;
            if (bson_iter_date_time(&it) < overdueBeforeMs) ++out.overdue;
        }
    }
    bson_error_t err;
    if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
    return out;
}

}  // namespace wren::repo
