#pragma once
// A streaming JSON writer for the exact bytes the API fixes: members in the order
// written, "<", ">" and "&" escaped as \u003c \u003e \u0026, compact, no trailing newline.
#include <cstdint>
#include <string>
#include <string_view>

namespace wren::json {

// Appends `s` as a JSON string: each byte of invalid UTF-8 becomes U+FFFD; U+2028/U+2029
// and the HTML-sensitive characters are escaped. `s` must not point into `out`.
void AppendString(std::string& out, std::string_view s);
// Shortest round-trip form; plain digits for 1e-6 <= |d| < 1e21, else exponent form
// such as 1e+21 or 1e-7. NaN and infinities have no JSON form and are written as null.
void AppendDouble(std::string& out, double d);

class Writer {
public:
    Writer() = default;
    explicit Writer(std::string& sink) : ext_(&sink) {}

    Writer& BeginObject();
    Writer& EndObject();
    Writer& BeginArray();
    Writer& EndArray();
    Writer& Key(std::string_view k);
    Writer& String(std::string_view s);
    Writer& Int(int64_t v);
    Writer& Uint(uint64_t v);
    Writer& Double(double v);
    Writer& Bool(bool v);
    Writer& Null();
    // A value that is already JSON text.
    Writer& Raw(std::string_view json);
    // Starts a value that the caller appends to the returned output itself.
    std::string& RawValue() {
        beforeValue();
        return Out();
    }

    std::string& Out() { return ext_ ? *ext_ : own_; }
    std::string Take() { return std::move(Out()); }

private:
    // Inline: every key and value passes here.
    void beforeValue() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (depth_ == 0) return;
        if (hasItem_) Out() += ',';
        hasItem_ = true;
    }
    std::string own_;
    std::string* ext_ = nullptr;
    // No stack of containers is needed: a new container starts empty, and once it ends
    // its parent holds an item. Values outside any container are never separated.
    size_t depth_ = 0;
    bool hasItem_ = false;  // the innermost open container holds an item
    bool afterKey_ = false;
};

}  // namespace wren::json
