#pragma once
// The settings file of the development configuration service:
//   {"<name>": {"value": "...", "devValue": "..."}, ...}
// Read once at start; every write saves the whole file atomically (temp file + rename).
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/error.hpp"

namespace wren::configer {

struct Setting {
    std::string value;
    std::string devValue;
};

class Settings {
public:
    // A missing file is an empty set of settings; an unreadable or malformed one is an error.
    static Result<std::unique_ptr<Settings>> Load(std::string path);

    Result<Setting> Get(const std::string& name) const;
    // Empty texts leave their member as it is; the file is saved before this returns.
    Status Set(const std::string& name, const std::string& value, const std::string& devValue);

    explicit Settings(std::string path) : path_(std::move(path)) {}

private:
    Status save() const;

    const std::string path_;
    mutable std::mutex mu_;
    std::map<std::string, Setting> byName_;
};

}  // namespace wren::configer
