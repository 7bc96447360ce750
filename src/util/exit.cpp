#include "util/exit.hpp"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define WREN_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WREN_LEAK_CHECK 1
#endif
#endif
#ifdef WREN_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace wren::process {

void ExitNow(int status) {
#ifdef WREN_LEAK_CHECK
    // Under ASan a leak found at exit ends with status 1, which is also SIGTERM's own status.
    if (__lsan_do_recoverable_leak_check() != 0) std::_Exit(kLeakStatus);
#endif
    std::_Exit(status);
}

}  // namespace wren::process
