#pragma once
// The response envelope, the coded error, the handler shape and the wrappers that turn
// handlers into endpoints.
//
// A handler takes the request and its ApiSession and gives a Reply: a value, an error,
// both, or neither.
//   return Ok(category);                  // {"errorNo":200,"result":<category>,"errorDesc":""}
//   return Fail("id错误");                // wren::Fail: {"errorNo":500,"result":null,"errorDesc":"id错误"}
//   return err;                           // a wren::Error: errorNo 500 with its text
//   return NewError("...");               // an HTTPError: errorNo = its Code
//   return repo::RepoPageSearch(...);     // a Result<T>: its value, or its error
//   return {};                            // nothing: status 200, empty body
// Values are encoded by WriteValue (value.hpp); handlers never write responses themselves.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/jwt.hpp"
#include "api/value.hpp"
#include "db/repo/repo.hpp"
#include "http/context.hpp"
#include "util/error.hpp"

namespace wren::api {

struct Service;

// The envelope of every endpoint. As an error value its text is ErrorDesc.
struct HTTPResult {
    int32_t ErrorNo = 0;
    RawJson Result{"null"};
    std::string ErrorDesc;

    // {"errorNo":..,"result":..,"errorDesc":".."}: exactly these members in this order.
    std::string Json() const;
    void AppendJson(std::string& out) const;
    // The same bytes, written around the result text in place (no copy of a large result).
    std::string TakeJson() &&;
    const std::string& Text() const { return ErrorDesc; }
};

// An error with a code for the envelope. As an error value its text is Message.
struct HTTPError {
    int32_t Code = 0;
    std::string Message;
    const std::string& Text() const { return Message; }
};
void WriteJson(json::Writer& w, const HTTPError& e);  // {"code":..,"message":".."}

template <class T>
HTTPResult NewOkResult(const T& obj) {
    return HTTPResult{200, EncodeValue(obj), ""};
}
HTTPResult NewFailResult(std::string desc);
template <class T>
HTTPResult NewFailResultWithData(std::string desc, const T& data) {
    return HTTPResult{500, EncodeValue(data), std::move(desc)};
}
HTTPResult NewFailResultWithCode(std::string desc, int32_t code);

// Code 500 with `desc`.
HTTPError NewError(std::string desc);
// Logs "<file>:<line>=><function> <error>" for the caller at error level; code 500 with the text.
HTTPError NewLogWithError(const Error& err, std::source_location caller = std::source_location::current());

// What a handler gives. A value beside an error is ignored.
class Reply {
public:
    Reply() = default;
    Reply(Error e) : error_(std::move(e)) {}
    Reply(HTTPError e) : error_(std::move(e)) {}
    Reply(const HTTPResult& r) : error_(Error(r.ErrorDesc)) {}
    Reply(std::unexpected<Error> e) : error_(std::move(e.error())) {}
    template <class T>
    Reply(const Result<T>& r) {
        if (r) {
            if constexpr (!std::is_void_v<T>) value_ = EncodeValue(*r);
        } else {
            error_ = r.error();
        }
    }
    Reply(const Status& s) {
        if (!s) error_ = s.error();
    }

    template <class T>
    friend Reply Ok(const T& value);
    friend Reply Ok(RawJson&& value);
    template <class T, class E>
    friend Reply ValueAndError(const T& value, E error);

    const std::optional<RawJson>& Value() const { return value_; }
    RawJson TakeValue() { return std::move(*value_); }
    bool HasError() const { return !std::holds_alternative<std::monostate>(error_); }
    const HTTPError* CodedError() const { return std::get_if<HTTPError>(&error_); }
    const Error* PlainError() const { return std::get_if<Error>(&error_); }
    std::string ErrorText() const;

private:
    std::optional<RawJson> value_;
    std::variant<std::monostate, Error, HTTPError> error_;
};

// A value and no error (a null pointer or empty optional is still a value: null).
template <class T>
Reply Ok(const T& value) {
    Reply r;
    r.value_ = EncodeValue(value);
    return r;
}
// JSON already encoded, taken over without a copy.
inline Reply Ok(RawJson&& value) {
    Reply r;
    r.value_ = std::move(value);
    return r;
}
template <class T, class E>
Reply ValueAndError(const T& value, E error) {
    Reply r(std::move(error));
    r.value_ = EncodeValue(value);
    return r;
}

// The session of one request: the service and, on token routes, the caller.
struct ApiSession {
    const Service* Svc = nullptr;
    std::optional<JWTUser> User;
    // The request, for the revisions a write records (route, Idempotency-Key, client);
    // null for writes no request made.
    const http::Context* Request = nullptr;
    // Set: the operation the revisions of this session's writes name, in place of the one
    // their route or primitive implies ("restore", or "publish" for a scheduled flip).
    std::string_view WriteOp;
    // A fresh repository session on the service's MongoDB handle, for one repository call.
    repo::RepoSession CreateRepoCtx() const;
};

using Handler = std::function<Reply(http::Context&, ApiSession&)>;

// The envelope's text before its result ({"errorNo":n,"result":) and after it
// (,"errorDesc":"..."}), for an answer written in pieces.
std::string EnvelopeHead(int32_t errorNo);
std::string EnvelopeTail(std::string_view desc);

// Writers: an envelope on the request at once.
void WriteResult(http::Context& c, int httpStatus, const HTTPResult& r);
void WriteResult(http::Context& c, int httpStatus, HTTPResult&& r);
template <class T>
void ResultSuc(http::Context& c, const T& data) {
    WriteResult(c, 200, NewOkResult(data));
}
template <class T>
void ResultFail401(http::Context& c, std::string_view msg, const T& data) {
    WriteResult(c, 200, HTTPResult{401, EncodeValue(data), std::string(msg)});
}

// The wrappers: build the session, call the handler, answer from its outcome, and turn a
// fault inside into the "系统异常" envelope.
http::HandlerFunc ResultWrapper(Handler h, const Service& svc);
http::HandlerFunc ResultJWTWrapper(Handler h, const Service& svc);
http::HandlerFunc ResultJWTWrapperKey(Handler h, const Service& svc, std::vector<std::string> keys);

}  // namespace wren::api
