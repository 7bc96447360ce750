#include "db/model/body.hpp"

#include <fmt/format.h>

#include <iterator>
#include <optional>

#include "db/model/json_string.hpp"

namespace wren::model {
namespace {

using nlohmann::json;

// The body as the library's lexer is shown it: the contents of each string it would accept
// are left out, so that it reads "" and keeps no copy of them; the reader takes their text
// from the body itself, once, and only where it is bound. A string it would refuse is shown
// whole, so that the lexer meets the fault itself.
class LexerView {
public:
    explicit LexerView(std::string_view body) : body_(body) {}

    bool AtEnd() const { return pos_ == body_.size(); }
    char Peek() const { return body_[pos_]; }

    void Advance() {
        if (pos_ == closeAt_) {
            // The closing quote of a string whose contents were left out.
            closed_ = true;
            skippedAny_ = true;
            closeAt_ = std::string_view::npos;
            ++pos_;
            return;
        }
        closed_ = false;
        // Outside a string the lexer reads whole, a quote opens one (or ends the value before
        // it, after which nothing more is read).
        if (body_[pos_] == '"' && pos_ >= shownUntil_) {
            const size_t from = pos_ + 1;
            const auto extent = ScanJsonString(body_.substr(from));
            if (extent && extent->Length > 0) {
                skipped_ = {from, extent->Length, extent->Escaped};
                closeAt_ = from + extent->Length;
                pos_ = closeAt_;
                return;
            }
            shownUntil_ = extent ? from + extent->Length + 1 : body_.size();
        }
        ++pos_;
    }

    // Whether the lexer has just read the closing quote of a string whose contents were left
    // out: the library hands a string over as soon as its closing quote is read.
    bool JustClosed() const { return closed_; }
    // The text of that string.
    std::string ClosedText() const {
        return UnescapeJsonString(body_.substr(skipped_.From, skipped_.Length), skipped_.Escaped);
    }
    // Whether the lexer has read past left-out contents, so its positions are not the body's.
    bool SkippedAny() const { return skippedAny_; }

private:
    struct Skipped {
        size_t From = 0;
        size_t Length = 0;
        bool Escaped = false;
    };

    std::string_view body_;
    size_t pos_ = 0;
    size_t closeAt_ = std::string_view::npos;  // the closing quote the lexer reads next
    size_t shownUntil_ = 0;                    // the end of a string shown whole
    Skipped skipped_;
    bool closed_ = false;
    bool skippedAny_ = false;
};

// The library's input iterator over a LexerView; the end is the one without a view.
class LexerCursor {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    LexerCursor() = default;
    explicit LexerCursor(LexerView& view) : view_(&view) {}

    char operator*() const { return view_->Peek(); }
    LexerCursor& operator++() {
        view_->Advance();
        return *this;
    }
    LexerCursor operator++(int) {
        LexerCursor was = *this;
        view_->Advance();
        return was;
    }
    friend bool operator==(const LexerCursor& a, const LexerCursor& b) { return a.atEnd() == b.atEnd(); }

private:
    bool atEnd() const { return !view_ || view_->AtEnd(); }
    LexerView* view_ = nullptr;
};

// SAX events to members. Depth 1 is the top object; a taken member's container value is
// followed only as far as its outline needs.
class MemberReader {
public:
    // `view`: the body's view whose left-out strings this reader takes the text of; none
    // when the library's lexer reads every string itself.
    MemberReader(const MemberTaker& take, const LexerView* view) : take_(take), view_(view) {}

    std::string error;             // the reader's own failure (malformed or not an object)
    bool malformed = false;        // that failure is the library's report of malformed JSON
    std::optional<Error> refused;  // the first failure of a taker

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(json::number_integer_t v) { return value(v); }
    bool number_unsigned(json::number_unsigned_t v) { return value(v); }
    bool number_float(json::number_float_t v, const std::string&) { return value(v); }
    bool string(std::string& v) {
        // A left-out text is read only where it is kept.
        if (leftOut() && keepsString()) v = view_->ClosedText();
        return value(std::move(v));
    }
    bool binary(json::binary_t&) { return refuse("binary data"); }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) {
        if (depth_ == 0) return refuse("array");
        return open(json::value_t::array);
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        // A left-out key is read only where it is looked at.
        if (depth_ == 1) {
            if (refused) {
                taker_ = nullptr;
            } else {
                if (leftOut()) k = view_->ClosedText();
                taker_ = take_(k);
            }
        } else if (depth_ == 2 && taker_ && outline_.is_object()) {
            if (leftOut()) k = view_->ClosedText();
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
        malformed = true;
        return false;
    }

private:
    bool leftOut() const { return view_ && view_->JustClosed(); }
    // Whether value() keeps a string at the current depth.
    bool keepsString() const { return taker_ && (depth_ == 1 || (depth_ == 2 && atOid_)); }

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
            default: return true;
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
    const LexerView* view_;
    int depth_ = 0;       // open containers, the top object included
    MemberValue taker_;   // the taker of the current member's value
    json outline_;        // the outline of a taken member's container value
    bool atOid_ = false;  // the outline's last key was "$oid"
};

bool blank(std::string_view body) { return body.find_first_not_of(" \t\r\n") == std::string_view::npos; }

Status outcome(bool ok, MemberReader& reader) {
    if (!ok) return Fail(reader.error.empty() ? std::string("invalid JSON") : reader.error);
    if (reader.refused) return Fail(std::move(*reader.refused));
    return {};
}

}  // namespace

Status ReadBodyMembers(std::string_view body, const MemberTaker& take) {
    if (blank(body)) return Fail("the request body is empty");
    LexerView view(body);
    MemberReader reader(take, &view);
    const bool ok = json::sax_parse(LexerCursor(view), LexerCursor(), &reader, json::input_format_t::json,
                                    /*strict=*/false);
    if (!ok && reader.malformed && view.SkippedAny()) {
        // The library's report names the line, column and last text it read, which are not
        // the body's past left-out contents: read the body again as written, taking nothing,
        // for the same report in the body's own terms. Only malformed bodies pay for this.
        return ReadBodyMembersLexed(body, [](std::string_view) { return MemberValue(); });
    }
    return outcome(ok, reader);
}

Status ReadBodyMembersLexed(std::string_view body, const MemberTaker& take) {
    if (blank(body)) return Fail("the request body is empty");
    MemberReader reader(take, nullptr);
    const bool ok = json::sax_parse(body, &reader, json::input_format_t::json, /*strict=*/false);
    return outcome(ok, reader);
}

}  // namespace wren::model
