/*
 * Binds three bus subjects to one Settings store: two read from it and one writes to it. Each
 * handler receives the decoded request, calls the store and returns either a JSON text or the
 * store's error as a failed reply. The handlers hold no state beyond the reference to the store.
 */
#include "service.hpp"

#include "comm/nats_config.hpp"
#include "util/console.hpp"

namespace wren::configer {

// The caller passes the elements on by index, so a change in their number must be made there too.
std::array<comm::NatsMsgReplyer, 3> NewReplyers(Settings& settings) {
    using comm::ReplyValue;
    auto get = comm::NewReplyer2<comm::ReqConfiger>(
        std::string(comm::kSubjectConfig), [&settings](const comm::NatsMsg&, comm::ReqConfiger& req) -> ReplyValue {
            auto s = settings.Get(req.Name);
            if (!s) return Fail(s.error());
            return comm::JsonValue(s->value);
        });
    auto getDev = comm::NewReplyer2<comm::ReqConfiger>(
        std::string(comm::kSubjectConfigDev), [&settings](const comm::NatsMsg&, comm::ReqConfiger& req) -> ReplyValue {
            auto s = settings.Get(req.Name);
            if (!s) return Fail(s.error());
            // There is no fallback to `value`: a setting stored without a development value
            // answers an empty text.
            return comm::JsonValue(s->devValue);
        });
    auto set = comm::NewReplyer2<comm::SetConfiger>(
        std::string(comm::kSubjectSetConfig), [&settings](const comm::NatsMsg&, comm::SetConfiger& req) -> ReplyValue {
            if (auto st = settings.Set(req.Name, req.Value, req.DevValue); !st) return Fail(st.error());
            // Values may be secrets: only the name is printed.
            console::Println("configer set", req.Name);
            // Reached only once Set has saved the file; a failed save answers the error instead.
            return comm::JsonValue("ok");
        });
    return {std::move(get), std::move(getDev), std::move(set)};
}

}  // namespace wren::configer
