#include "fiber/wait.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>

namespace wren::fiber {

Wait::End Wait::once(Clock::time_point deadline) {
    const bool bounded = deadline != kNoDeadline;
    if (bounded && Clock::now() >= deadline) return End::TimedOut;
    current_ = f_.Prepare();
    // The timer's handler holds only this suspension's Waker, which does nothing once the
    // suspension is over: the cancelled timer may run it after this frame is gone.
    std::optional<boost::asio::steady_timer> timer;
    if (bounded) {
        timer.emplace(f_.Home().Io(), deadline);
        timer->async_wait([w = current_](const boost::system::error_code&) { w.Wake(); });
    }
    const bool resumed = f_.Suspend();
    current_ = Waker();
    if (!resumed) return End::Stopped;
    if (bounded && Clock::now() >= deadline) return End::TimedOut;
    return End::Woken;
}

}  // namespace wren::fiber
