// The binding's own string reader against the library's lexer: for any body, both readings
// hand over the same members with the same values in the same order, and end the same way,
// word for word. The first byte picks which members are taken and which are refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/model/body.hpp"

namespace {

using namespace wren;

std::string readAll(std::string_view body, uint8_t rule, bool lexed) {
    std::string seen;
    const model::MemberTaker take = [&](std::string_view key) -> model::MemberValue {
        // bit 0: take every member, else only keys of odd length
        if (!(rule & 1) && key.size() % 2 == 0) return {};
        seen += "key ";
        seen += key;
        seen += '\n';
        return [&seen, rule](nlohmann::json& v) -> Status {
            seen += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            seen += '\n';
            // bit 1: refuse strings of a length that depends on their text; bit 2: refuse objects
            if ((rule & 2) && v.is_string() && v.get_ref<const std::string&>().size() % 5 == 3)
                return Fail("refused text");
            if ((rule & 4) && v.is_object()) return Fail("refused object");
            return {};
        };
    };
    const Status st = lexed ? model::ReadBodyMembersLexed(body, take) : model::ReadBodyMembers(body, take);
    return seen + (st ? std::string("ok") : "failed: " + st.error().Text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    if (readAll(body, data[0], false) != readAll(body, data[0], true)) __builtin_trap();
    return 0;
}
