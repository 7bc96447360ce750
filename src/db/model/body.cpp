#include "db/model/body.hpp"

#include <fmt/format.h>

namespace wren::model {
namespace {

using nlohmann::json;

// SAX events to members: values at the top object's level become members; deeper
// values are built into the member they belong to. Parsing stops after the first value.
class MemberReader {
public:
    std::vector<BodyMember> members;
    std::string error;

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(json::number_integer_t v) { return value(v); }
    bool number_unsigned(json::number_unsigned_t v) { return value(v); }
    bool number_float(json::number_float_t v, const std::string&) { return value(v); }
    bool string(std::string& v) { return value(std::move(v)); }
    bool binary(json::binary_t&) { return refuse("binary data"); }

    bool start_object(std::size_t) {
        if (depth_++ == 0) return true;
        return open(json::object());
    }
    bool key(std::string& k) {
        if (depth_ == 1) {
            members.emplace_back(std::move(k), json());
        } else {
            keys_.back() = std::move(k);
        }
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        if (depth_++ == 0) return refuse("array");
        return open(json::array());
    }
    bool end_array() { return close(); }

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

    // Puts a finished value where it belongs; gives its new place.
    json* place(json v) {
        if (containers_.empty()) {
            members.back().second = std::move(v);
            return &members.back().second;
        }
        json& top = *containers_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        json& slot = top[keys_.back()];
        slot = std::move(v);
        return &slot;
    }

    bool value(json v) {
        if (depth_ == 0) {
            if (v.is_null()) return true;  // a null body binds nothing
            return refuse(v.is_string() ? "a string" : v.is_boolean() ? "a boolean" : "a number");
        }
        place(std::move(v));
        return true;
    }

    bool open(json container) {
        containers_.push_back(place(std::move(container)));
        keys_.emplace_back();
        return true;
    }

    bool close() {
        if (--depth_ > 0) {
            containers_.pop_back();
            keys_.pop_back();
        }
        return true;
    }

    int depth_ = 0;                // open containers, the top object included
    std::vector<json*> containers_;  // the containers being built below the members
    std::vector<std::string> keys_;  // the pending key of each of those containers
};

}  // namespace

Result<std::vector<BodyMember>> ReadBodyMembers(std::string_view body) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return Fail("the request body is empty");
    }
    MemberReader reader;
    const bool ok = json::sax_parse(body, &reader, json::input_format_t::json, /*strict=*/false);
    if (!ok) return Fail(reader.error.empty() ? std::string("invalid JSON") : reader.error);
    return std::move(reader.members);
}

}  // namespace wren::model
