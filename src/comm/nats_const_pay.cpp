#include "comm/nats_const_pay.hpp"

#include <fmt/format.h>

#include <array>

namespace wren::comm {

std::string NewAppPaySuccSubject(std::string_view app) {
    return fmt::format("{0}-pay-succ#{0}.paysucc#{0}-paysucc-queue", app);
}

std::string NewAppPayFailSubject(std::string_view app) {
    return fmt::format("{0}-pay-fail#{0}.payfail#{0}-payfail-queue", app);
}

namespace {
AppPaySubjects forApp(std::string_view app) {
    return {std::string(app), NewAppPaySuccSubject(app), NewAppPayFailSubject(app)};
}
}  // namespace

const AppPaySubjects& PaySubjects(size_t i) {
    static const std::array<AppPaySubjects, kPayApps> subjects{forApp("shop"), forApp("course"), forApp("vip")};
    return subjects.at(i);
}

}  // namespace wren::comm
