#pragma once
// `wren -check`: what is wrong with a configuration file and the environment, found
// without connecting anywhere, so an operator (or the unit, before each start) learns it
// before the service fails on it, or serves without what the file meant to say.
#include <string>
#include <vector>

#include "conf/env.hpp"

namespace wren::conf {

struct Finding {
    // A problem fails the check; a warning is only said.
    enum class Severity { Problem, Warning };
    Severity severity = Severity::Problem;
    std::string text;  // one line, naming the setting (and its variable, where one exists)
};

// Reads the file and applies the environment as the service would, then checks the
// settings a start needs: a token key, the upload and console folders, the listen address.
// A file that cannot be read or decoded is the only finding, as nothing else can be known.
std::vector<Finding> CheckConfiguration(const std::string& path, const Getenv& getenv);

// The shortest HS256 key that holds as many bits as the hash (RFC 7518, 3.2).
inline constexpr size_t kShortestStrongJwtKey = 32;

}  // namespace wren::conf
