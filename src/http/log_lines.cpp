// Console lines of the access log, gathered per I/O thread: one write per burst of
// requests instead of one per line.
#include <boost/asio/post.hpp>

#include "http/middleware.hpp"
#include "http/server_internal.hpp"
#include "util/console.hpp"

namespace wren::http {

namespace internal {

namespace {
thread_local LineBatch* tBatch = nullptr;
}  // namespace

void SetThisThreadBatch(LineBatch* batch) { tBatch = batch; }

void LineBatch::Flush() {
    flushPosted = false;
    if (buf.empty()) return;
    console::WriteOut(buf);
    buf.clear();
}

}  // namespace internal

using internal::LineBatch;

void WriteLogLines(std::string_view lines) {
    LineBatch* b = internal::tBatch;
    if (!b) return console::WriteOut(lines);
    if (b->buf.size() + lines.size() > LineBatch::kMaxBytes) b->Flush();
    b->buf += lines;
    if (!b->flushPosted) {
        b->flushPosted = true;
        net::post(*b->io, [b] { b->Flush(); });
    }
}

}  // namespace wren::http
