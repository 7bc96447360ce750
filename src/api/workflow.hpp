#pragma once
// The editorial workflow: drafts beside the public collections (collection "drafts", one
// document per record that has one), publishing and taking back, schedules and preview
// links. A public read never sees a draft; publishing is an ordinary write of the public
// collection through the resource write path, so the answer cache, the change feed, search
// and every write hook see it as any other write.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/controller.hpp"
#include "db/model/time.hpp"

namespace wren::api {
class ApiRouter;
}

namespace wren::api::workflow {

// Publishes the draft of that record now: the public record becomes the draft's (made
// when absent), the draft and its publishAt go (an unpublishAt stays). True when this call
// made the change; false when there was nothing to publish (none, already published, or
// another caller's publish of the same draft under way), so a retried or raced call applies
// once. An unknown resource is an error.
Result<bool> Publish(ApiSession& s, std::string_view resource, std::string_view id);

// Takes the public record back to a draft (an editor's pending draft, if any, stays the
// draft instead) and removes it from the public collection; the unpublishAt goes. True when
// this call removed the public record; false when none was there.
Result<bool> Unpublish(ApiSession& s, std::string_view resource, std::string_view id);

struct Due {
    std::string resource, id;
    enum class Action { Publish, Unpublish } action;
    model::Time at;
};

// The schedules whose time is at or before `now`, earliest first, at most `limit`.
Result<std::vector<Due>> DueBefore(ApiSession& s, model::Time now, size_t limit);

// The workflow routes of every content resource.
void Routes(ApiRouter& root);

}  // namespace wren::api::workflow
