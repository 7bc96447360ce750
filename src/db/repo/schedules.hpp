#pragma once
// What an operator watches of the editorial workflow's schedules: the times set on the
// documents of the drafts collection (publishAt, unpublishAt), counted.
#include <cstdint>
#include <optional>
#include <string_view>

#include "db/repo/repo.hpp"
#include "util/error.hpp"

namespace wren::repo {

struct ScheduleCounts {
    int64_t pending = 0;            // times set, each one schedule
    int64_t overdue = 0;            // of those, before `overdueBeforeMs`
    int64_t due = 0;                // of those, at or before `nowMs`
    std::optional<int64_t> nextMs;  // the earliest after `nowMs`
};

// The documents that carry a time, read for that time alone (a publishAt only beside a
// record, as the due list has it).
Result<ScheduleCounts> CountSchedules(const RepoSession& s, std::string_view collection, int64_t nowMs,
                                      int64_t overdueBeforeMs);

}  // namespace wren::repo
