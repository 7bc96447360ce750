#include "db/model/body.hpp"

#include <fmt/format.h>

#include <optional>

namespace wren::model {
namespace {

using nlohmann::json;

// SAX events to members. Depth 1 is the top object; a taken member's container value is
// followed only as far as its outline needs.
class MemberReader {
public:
    explicit MemberReader(const MemberTaker& take) : take_(take) {}

    std::string error;            // the reader's own failure (malformed or not an object)
    std::optional<Error> refused;  // the first failure of a taker

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(json::number_integer_t v) { return value(v); }
    bool number_unsigned(json::number_unsigned_t v) { return value(v); }
    bool number_float(json::number_float_t v, const std::string&) { return value(v); }
    bool string(std::string& v) { return value(std::move(v)); }
    bool binary(json::binary_t&) { return refuse("binary data"); }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) {
        if (depth_ == 0) return refuse("array");
        return open(json::value_t::array);
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        if (depth_ == 1) {
            taker_ = refused ? MemberValue() : take_(k);
        } else if (depth_ == 2 && taker_ && outline_.is_object()) {
            atOid_ = k == "$oid";
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string_view what = ex.what();
        // "[json.exception.parse_error.101] parse error at ..." reads better without the tag.
        if (auto p = what.find("] "); what.starts_with("[json.exception.") && p != what.npos) {
            what.remove_prefix(p + 2);
        }
        error = fmt::format("invalid JSON: {}", what);
        return false;
    }

private:
    bool refuse(std::string_view kind) {
        error = fmt::format("the request body must be a JSON object, not {}", kind);
        return false;
    }

    void hand(json v) {
        if (Status st = taker_(v); !st) refused = std::move(st.error());
        taker_ = nullptr;
    }

    bool value(json v) {
        switch (depth_) {
            case 0:
                if (v.is_null()) return true;  // a null body binds nothing
                return refuse(v.is_string() ? "a string" : v.is_boolean() ? "a boolean" : "a number");
            case 1:
                if (taker_) hand(std::move(v));
                return true;
            case 2:
                if (taker_ && atOid_) outline_["$oid"] = std::move(v);
                return true;
            default:
                return true;
        }
    }

    bool open(json::value_t kind) {
        if (depth_ == 1 && taker_) {
            outline_ = json(kind);
            atOid_ = false;
        } else if (depth_ == 2 && taker_ && atOid_) {
            outline_["$oid"] = json(kind);
        }
        ++depth_;
        return true;
    }

    bool close() {
        if (--depth_ == 1 && taker_) hand(std::move(outline_));
        if (depth_ == 2) atOid_ = false;
        return true;
    }

    const MemberTaker& take_;
    int depth_ = 0;                // open containers, the top object included
    MemberValue taker_;            // the taker of the current member's value
    json outline_;                 // the outline of a taken member's container value
    bool atOid_ = false;           // the outline's last key was "$oid"
};

}  // namespace

Status ReadBodyMembers(std::string_view body, const MemberTaker& take) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return Fail("the request body is empty");
    }
    MemberReader reader(take);
    const bool ok = json::sax_parse(body, &reader, json::input_format_t::json, /*strict=*/false);
    if (!ok) return Fail(reader.error.empty() ? std::string("invalid JSON") : reader.error);
    if (reader.refused) return Fail(std::move(*reader.refused));
    return {};
}

}  // namespace wren::model
