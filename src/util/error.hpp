#pragma once
// Errors are values: every boundary gives std::expected<T, Error>.
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace wren {

struct Error {
    std::string message;
    // Optional numeric code (HTTP envelope codes, bus error numbers); 0 when none.
    int code = 0;
    // What caused this error, for "%+v"-style reports; may be empty.
    std::shared_ptr<const Error> cause;

    Error() = default;
    explicit Error(std::string msg, int c = 0) : message(std::move(msg)), code(c) {}

    // Wraps `inner` under a new message: "message: inner".
    static Error Wrap(std::string msg, Error inner) {
        Error e(std::move(msg));
        e.cause = std::make_shared<const Error>(std::move(inner));
        return e;
    }

    // The error's own text (the chain joined with ": ").
    std::string Text() const {
        std::string out = message;
        for (auto c = cause; c; c = c->cause) {
            if (!out.empty()) out += ": ";
            out += c->message;
        }
        return out;
    }

    // The detailed report: one line per link of the chain, outermost first.
    std::string Detailed() const {
        std::string out = message;
        for (auto c = cause; c; c = c->cause) {
            out += "\n    caused by: ";
            out += c->message;
        }
        return out;
    }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg, int code = 0) {
    return std::unexpected<Error>(Error(std::move(msg), code));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The system's words for an errno value ("No such file or directory"), as error texts quote it.
inline std::string Reason(int err) { return std::generic_category().message(err); }

}  // namespace wren
