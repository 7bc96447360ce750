#pragma once
// What was built: the project's version and the source revision, fixed when the build
// was configured ("unknown" where the sources were not a git checkout).
#include <string>
#include <string_view>

namespace wren::build {

std::string_view Version();
std::string_view Revision();

// "<program> <version> (revision <revision>)", the answer of -version.
std::string VersionLine(std::string_view program);

}  // namespace wren::build
