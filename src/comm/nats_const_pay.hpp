#pragma once
// Stream addresses (stream#subject#consumer) of the pay results of the maker's apps.
#include <string>
#include <string_view>

namespace wren::comm {

std::string NewAppPaySuccSubject(std::string_view app);
std::string NewAppPayFailSubject(std::string_view app);

// The success and failure address of each app that takes payments.
struct AppPaySubjects {
    std::string App;
    std::string Succ;
    std::string Fail;
};
inline constexpr size_t kPayApps = 3;
const AppPaySubjects& PaySubjects(size_t i);

}  // namespace wren::comm
