// The operation a revision names, from the session's own, the route, or the write primitive.
#include <gtest/gtest.h>

#include "api/revisions.hpp"

namespace {

using wren::api::revisions::OperationName;
using Op = wren::api::revisions::Op;

// The session's own name comes first, then a word found in the route, and the write primitive is
// the fallback. "/article/publish/:id" with Op::Create therefore gives "publish", not "create".
TEST(Revisions, OperationName) {
    struct Row {
        const char* claim;
        std::string_view writeOp, route;
        Op op;
        std::string_view want;
    };
    // Route words must match whole segments: both "unpublish" and "republished" contain "publish",
    // yet neither may be read as one.
    const Row rows[] = {
        {"a plain create", "", "/article/create", Op::Create, "create"},
        {"a plain update", "", "/banner/update", Op::Update, "update"},
        {"a plain delete", "", "/report/delete/:id", Op::Delete, "delete"},
        {"the session's own wins", "restore", "/revision/restore/:id", Op::Update, "restore"},
        {"the bulk type rewrite", "", "/sync", Op::Update, "sync"},
        {"the bulk address rewrite", "", "/syncStatic", Op::Update, "sync"},
        {"a publish", "", "/article/publish/:id", Op::Create, "publish"},
        {"an unpublish is not a publish", "", "/article/unpublish/:id", Op::Delete, "unpublish"},
        {"a word inside a segment is no flip", "", "/republished/update", Op::Update, "update"},
        {"no request: the primitive's", "", "", Op::Delete, "delete"},
        {"a scheduled flip says so itself", "publish", "", Op::Create, "publish"},
    };
    // The claim is printed on failure to identify the row, and the remaining rows still run.
    for (const Row& r : rows) EXPECT_EQ(OperationName(r.writeOp, r.route, r.op), r.want) << r.claim;
}

}  // namespace
