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
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}

}  // namespace wren::process
