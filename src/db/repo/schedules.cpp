#include "db/repo/schedules.hpp"

#include <bson/bson.h>

#include "store/mongo.hpp"

namespace wren::repo {

Result<ScheduleCounts> CountSchedules(const RepoSession& s, std::string_view collection, int64_t nowMs,
                                      int64_t overdueBeforeMs) {
    ScheduleCounts out;
    // As the due list reads them: a publishAt counts only beside a record to publish.
    for (const char* field : {"publishAt", "unpublishAt"}) {
        auto coll = s.Client.GetCollection(std::string(collection));
        if (!coll) return Fail(coll.error());
        // BSON type 9 is a date: a time cleared to null is no schedule.
        mongo::BsonPtr filter(BCON_NEW(field, "{", "$type", BCON_INT32(9), "}"));
        if (std::string_view(field) == "publishAt")
            BCON_APPEND(filter.get(), "record", "{", "$exists", BCON_BOOL(true), "}");
        mongo::BsonPtr opts(BCON_NEW("projection", "{", field, BCON_INT32(1), "}"));
        mongo::CursorPtr cursor(mongoc_collection_find_with_opts(coll->get(), filter.get(), opts.get(), nullptr));
        const bson_t* doc = nullptr;
        while (mongoc_cursor_next(cursor.get(), &doc)) {
            bson_iter_t it;
            if (!bson_iter_init_find(&it, doc, field) || !BSON_ITER_HOLDS_DATE_TIME(&it)) continue;
            const int64_t at = bson_iter_date_time(&it);
            ++out.pending;
            if (at < overdueBeforeMs) ++out.overdue;
            if (at <= nowMs) ++out.due;
            else if (!out.nextMs || at < *out.nextMs) out.nextMs = at;
        }
        bson_error_t err;
        if (mongoc_cursor_error(cursor.get(), &err)) return Fail(mongo::FromBson(err));
    }
    return out;
}

}  // namespace wren::repo
