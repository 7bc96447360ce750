/*
 * Overlays environment variables on an already filled AppConf and builds the text that reports the
 * outcome. ApplyEnvironment queries the getenv callback one variable at a time; an empty answer
 * leaves the field alone, so unset and empty count the same. Report lines are built after the
 * override they concern, so they show the setting in force even when no variable supplied it.
 */
#include "conf/env.hpp"

#include <cstdlib>
#include <vector>

#include "conf/text.hpp"
#include "util/console.hpp"
#include "util/redact.hpp"

namespace wren::conf {
namespace {

// Empty parts are kept, so "a##8" gives "a", "", "8", and an empty text gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t pos; (pos = s.find(sep, start)) != std::string::npos; start = pos + 1) {
        parts.push_back(s.substr(start, pos - start));
    }
    parts.push_back(s.substr(start));
    return parts;
}

// "realm#key#hours" with the key masked. Whatever stands between the first and the last "#"
// is masked, so a key that itself holds "#" never shows either.
std::string maskedJwtVariable(const std::string& raw) {
    const size_t first = raw.find('#');
    if (first == std::string::npos) return raw;
    size_t last = raw.rfind('#');
    // With a single "#" the mask runs to the end: "r#k" becomes "r#" plus the mask.
    if (last == first) last = raw.size();
    return raw.substr(0, first + 1) + std::string(redact::kMask) + raw.substr(last);
}

}  // namespace

std::string ProcessEnv(const char* name) {
    // getenv gives null for an unset name, from which a std::string must not be built.
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string ApplyEnvironment(AppConf& c, const Getenv& getenv) {
    std::string lines;
    // This variable can only switch the flag on; any other value keeps the configured one.
    if (FoldCase(getenv("IGNORE_USER_TYPE")) == "true") c.IsIgnoreUserType = true;
    if (auto v = getenv("CONFIGER_MONGO"); !v.empty()) c.Configer.Mongo = v;
    lines += console::Line("configer.Mongo=>", c.Configer.Mongo);

    if (auto v = getenv("CONFIGER_REDIS"); !v.empty()) c.Configer.Redis = v;
    lines += console::Line("configer.REDIS=>", c.Configer.Redis);

    const std::string jwt = getenv("CONFIGER_JWT");
    // Any other number of parts leaves all three Jwt fields as they were.
    if (const auto parts = split(jwt, '#'); !jwt.empty() && parts.size() == 3) {
        c.Jwt.Realm = parts[0];
        c.Jwt.Key = parts[1];
        const ParsedInt hours = ParseDecimal(parts[2]);
        // Unreadable hours become 0, while the realm and key still apply.
        c.Jwt.TimeoutHour = hours.state == IntText::Ok ? hours.value : 0;
    }
    lines += fmt::format("conf.jwt=>Realm:{},Key:{},TimeoutHour:{}\n", c.Jwt.Realm, redact::kMask, c.Jwt.TimeoutHour);
    lines += console::Line("CONFIGER_JWT=>", maskedJwtVariable(jwt));

    if (auto v = getenv("NATS"); !v.empty()) c.Nats.Url = v;
    lines += console::Line("NATS URL =>", redact::MaskUrlPassword(c.Nats.Url));

    if (auto v = getenv("ISRELEASE"); !v.empty()) c.IsRelease = v == "true";
    lines += console::Line("IsRelease =>", c.IsRelease);

    if (auto v = getenv("PUBLIC_BASE_URL"); !v.empty()) c.PublicBaseUrl = v;
    lines += console::Line("PublicBaseUrl =>", redact::MaskUrlPassword(c.PublicBaseUrl));
    return lines;
}

}  // namespace wren::conf
