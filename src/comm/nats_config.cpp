#include "comm/nats_config.hpp"

#include "comm/nats.hpp"

namespace wren::comm {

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
