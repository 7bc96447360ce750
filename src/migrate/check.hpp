#pragma once
// What `wren -check` finds in the migrations "MONGO_MIGRATIONS" names, without opening any
// database: entries that are not DIR==URL, runner options that do not read, directories that
// cannot be read and files that do not parse. One line each.
#include <string>
#include <string_view>
#include <vector>

namespace wren::migrate {

std::vector<std::string> CheckMigrations(std::string_view value);

}  // namespace wren::migrate
