#include "util/build_info.hpp"

#include <fmt/format.h>

// Given by the build for this file alone, so a new revision recompiles nothing else.
#ifndef WREN_VERSION
#define WREN_VERSION "unknown"
#endif
#ifndef WREN_REVISION
#define WREN_REVISION "unknown"
#endif

namespace wren::build {

std::string_view Version() { return WREN_VERSION; }
std::string_view Revision() { return WREN_REVISION; }

std::string VersionLine(std::string_view program) {
    return fmt::format("{} {} (revision {})\n", program, Version(), Revision());
}

}  // namespace wren::build
