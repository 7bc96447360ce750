#pragma once
// Requests to the configuration service: a setting's value by name, and writes.
#include <string>
#include <string_view>
#include <tuple>

#include "comm/json_codec.hpp"

namespace wren::comm {

inline constexpr std::string_view kSubjectConfig = "request.configer";
inline constexpr std::string_view kSubjectConfigDev = "request.configer.dev";
inline constexpr std::string_view kSubjectSetConfig = "set.configer";

// The body of a configuration request.
struct ReqConfiger {
    std::string Name;
};
template <JsonRecordOf<ReqConfiger> S>
auto JsonFields(S& r) {
    return std::tuple{JsonField{"Name", &r.Name}};
}

// The body of a write; a member that carries nothing is an empty text.
struct SetConfiger {
    std::string Name;
    std::string Value;
    std::string DevValue;
};
template <JsonRecordOf<SetConfiger> S>
auto JsonFields(S& r) {
    return std::tuple{JsonField{"Name", &r.Name}, JsonField{"Value", &r.Value}, JsonField{"DevValue", &r.DevValue}};
}

// Whether start-up goes on without the configuration service after `requestError`: only
// when nobody answered and both "MONGO" and "REDIS" are given, which say everything the
// service would have. Says so in one line, the first time.
bool StartWithoutConfigService(const Error& requestError);

}  // namespace wren::comm
