#include "comm/nats_config.hpp"

#include <cstdlib>
#include <mutex>

#include "comm/nats.hpp"
#include "comm/nats_handles.hpp"
#include "util/console.hpp"

namespace wren::comm {

bool StartWithoutConfigService(const Error& requestError) {
    const auto given = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0';
    };
    if (!Unanswered(requestError) || !given("MONGO") || !given("REDIS")) return false;
    static std::once_flag said;
    std::call_once(said, [&] {
        console::Println("[WREN] the configuration service did not answer (" + requestError.Text() +
                         "): starting with MONGO and REDIS from the environment");
    });
    return true;
}

Result<std::string> NatsBus::requestConfig(ConfigOp op, std::string_view key, std::string_view value, Duration wait) {
    std::string answer;
    Status st;
    switch (op) {
        case ConfigOp::Get: st = RequestApi(kSubjectConfig, ReqConfiger{std::string(key)}, wait, &answer); break;
        case ConfigOp::GetDev: st = RequestApi(kSubjectConfigDev, ReqConfiger{std::string(key)}, wait, &answer); break;
        case ConfigOp::Set:
            st = RequestApi(kSubjectSetConfig, SetConfiger{std::string(key), std::string(value), {}}, wait, &answer);
            break;
        case ConfigOp::SetDev:
            st = RequestApi(kSubjectSetConfig, SetConfiger{std::string(key), {}, std::string(value)}, wait, &answer);
            break;
    }
    if (!st) return Fail(st.error());
    return answer;
}

}  // namespace wren::comm
