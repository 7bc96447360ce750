#pragma once
// The console printer: every line goes out with one write call, so lines of
// concurrent tasks never interleave.
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

template <>
struct fmt::formatter<wren::Error> : fmt::formatter<std::string_view> {
    auto format(const wren::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.Text(), ctx);
    }
};

namespace wren::console {

// Queues the bytes for standard output (or error); a thread of the printer's own writes
// them, each queued text with one write call where possible, in the order queued. Never
// waits for the descriptor: while the queue is full (the reader is not keeping up), texts
// are dropped and their lines counted, and a line saying how many follows once it drains.
void WriteOut(std::string_view text);
void WriteErr(std::string_view text);
// Marks the calling thread as one that serves many requests (an I/O thread): its
// standard-output lines may wait up to a few milliseconds, while such lines come fast, to
// share one write. Other threads' lines, and every standard-error line, never wait.
void GatherThisThread();

// Waits until everything queued so far is written, or the time is up; false on time-out.
// Runs at exit by itself; call it before std::_Exit and before reading what was written.
// It also looks again at what each descriptor is (a file is written at once, a pipe through
// the queue), for a caller that has put another one in its place.
bool Flush(std::chrono::milliseconds limit = std::chrono::seconds(2));

// The most bytes waiting per descriptor.
inline constexpr size_t kQueueBytes = 1 << 20;

// The parts in their default text form, joined by single blanks, newline at the end.
template <class... Args>
std::string Line(const Args&... parts) {
    std::string out;
    bool first = true;
    ((out += first ? "" : " ", first = false, fmt::format_to(std::back_inserter(out), "{}", parts)), ...);
    out += '\n';
    return out;
}

template <class... Args>
void Println(const Args&... parts) {
    WriteOut(Line(parts...));
}

template <class... Args>
void Eprintln(const Args&... parts) {
    WriteErr(Line(parts...));
}

// Written exactly as the format says (no newline added).
template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
    WriteOut(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace wren::console
