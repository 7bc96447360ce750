#include "util/console.hpp"

#include <cerrno>
#include <unistd.h>

namespace wren::console {
namespace {
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failed console write
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}
}  // namespace

void WriteOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void WriteErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace wren::console
