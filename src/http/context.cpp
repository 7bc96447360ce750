/*
 * Backs a request's Context with a wire-level Exchange and walks the handler chain over it. Begin
 * binds a chain and must come before Next, which calls the handlers in order; they read the
 * request through thin accessors and fill status, headers and body in the same Exchange. Query,
 * ClientAddress and ClientIP compute their answer on first use and keep it there until the
 * Exchange is reset or ReleaseBuffers drops it.
 */
#include "http/context.hpp"

#include <arpa/inet.h>

#include <limits>

#include "http/cookie_session.hpp"
#include "http/exchange.hpp"
#include "http/url.hpp"
#include "util/ascii.hpp"

namespace wren::http {
namespace {
// Half of the int range: beyond any real chain length, yet with room for the ++index_ that each
// unwinding Next still performs after an abort, so the index neither overflows nor drops below
// this mark.
constexpr int kAbortIndex = std::numeric_limits<int>::max() / 2;

bool isIp(std::string_view s) {
    // inet_pton needs a terminated string; refusing sizes from INET6_ADDRSTRLEN up leaves room for
    // the NUL in the copy.
    if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
    char buf[INET6_ADDRSTRLEN];
    s.copy(buf, s.size());
    buf[s.size()] = '\0';
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, buf, addr) == 1 || inet_pton(AF_INET6, buf, addr) == 1;
}
}  // namespace

void ResponseHeaders::Set(std::string_view name, std::string_view value) {
    for (size_t i = 0; i < n_; ++i) {
        if (ascii::EqualFold(items_[i].first, name)) {
            items_[i].second.assign(value);
            return;
        }
    }
    // Slots from n_ on are leftovers of Clear or Erase: with three items and n_ at 2, slot 2 is
    // overwritten and its capacity reused.
    if (n_ == items_.size()) items_.emplace_back();
    items_[n_].first.assign(name);
    items_[n_].second.assign(value);
    ++n_;
}

void ResponseHeaders::Erase(std::string_view name) {
    for (size_t i = 0; i < n_; ++i) {
        if (ascii::EqualFold(items_[i].first, name)) {
            // Swapping walks the erased entry behind the live ones: erasing A from A, B, C gives
            // B, C, A with n_ at 2, which keeps the order and A's buffers.
            for (size_t j = i + 1; j < n_; ++j) std::swap(items_[j - 1], items_[j]);
            --n_;
            return;
        }
    }
}

std::string_view ResponseHeaders::Get(std::string_view name) const {
    for (size_t i = 0; i < n_; ++i)
        if (ascii::EqualFold(items_[i].first, name)) return items_[i].second;
    return {};
}

Context::Context() : x_(std::make_unique<Exchange>()) {}
// Defined here because the header only forward-declares Exchange, and unique_ptr needs the
// complete type to delete it.
Context::~Context() = default;

std::string_view Context::Method() const { return x_->req.method_string(); }
std::string_view Context::Path() const { return x_->path; }
std::string_view Context::RawPath() const { return x_->rawPath; }
ResponseStream* Context::Stream() const { return x_->stream; }
bool Context::Streamed() const { return x_->streamed; }
std::string_view Context::RawQuery() const { return x_->rawQuery; }
std::string_view Context::Host() const { return Header("Host"); }

std::string_view Context::Header(std::string_view name) const {
    auto it = x_->req.find(name);
    return it == x_->req.end() ? std::string_view{} : it->value();
}
bool Context::HasHeader(std::string_view name) const { return x_->req.find(name) != x_->req.end(); }

std::vector<std::pair<std::string_view, std::string_view>> Context::Headers() const {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const auto& f : x_->req) out.emplace_back(f.name_string(), f.value());
    return out;
}

std::string_view Context::Param(std::string_view name) const {
    for (const auto& [k, v] : params_)
        if (k == name) return v;
    return {};
}

std::optional<std::string> Context::Query(std::string_view name) const {
    if (!x_->query) x_->query = url::ParseQuery(x_->rawQuery);
    for (const auto& [k, v] : *x_->query)
        if (k == name) return v;
    return std::nullopt;
}

std::optional<std::string> Context::Cookie(std::string_view name) const {
    auto [it, end] = x_->req.equal_range(bhttp::field::cookie);
    for (; it != end; ++it) {
        if (auto v = url::FindCookie(it->value(), name)) return v;
    }
    return std::nullopt;
}

const std::string& Context::Body() const { return x_->req.body(); }
BodySink* Context::Sink() const { return x_->sink.get(); }

std::string_view Context::ClientAddress() const {
    if (!x_->clientAddress) {
        const std::string& from = x_->proxiedIp.empty() ? x_->peerIp : x_->proxiedIp;
        // Without trusted proxies X-Forwarded-For is ignored; otherwise its lines are joined by
        // commas in arrival order, so ForwardedClient gets one list.
        if (!x_->trusted || x_->trusted->Empty()) {
            x_->clientAddress = from;
        } else {
            std::string forwarded;
            auto [it, end] = x_->req.equal_range("X-Forwarded-For");
            for (; it != end; ++it) {
                if (!forwarded.empty()) forwarded += ',';
                forwarded += it->value();
            }
            x_->clientAddress = ForwardedClient(from, forwarded, *x_->trusted);
        }
    }
    return *x_->clientAddress;
}

std::string_view Context::ClientIP() const {
    if (x_->trusted && !x_->trusted->Empty()) return ClientAddress();
    if (!x_->clientIp) {
        std::string_view ip;
        const std::string_view fwd = Header("X-Forwarded-For");
        if (!fwd.empty()) {
            const std::string_view first = ascii::TrimBlanks(fwd.substr(0, fwd.find(',')));
            // A first entry that is not an IP literal leads on to X-Real-IP, not to the second
            // entry.
            if (isIp(first)) ip = first;
        }
        if (ip.empty()) {
            const std::string_view real = ascii::TrimBlanks(Header("X-Real-IP"));
            if (isIp(real)) ip = real;
        }
        x_->clientIp = ip.empty() ? x_->peerIp : std::string(ip);
    }
    return *x_->clientIp;
}
std::string_view Context::PeerIP() const { return x_->peerIp; }

void Context::Status(int code) {
    x_->status = code;
    written_ = true;
}
int Context::ResponseStatus() const { return x_->status; }

void Context::SetHeader(std::string_view name, std::string_view value) { x_->headers.Set(name, value); }

void Context::Write(int status, std::string_view contentType, std::string_view body) {
    x_->status = status;
    if (!contentType.empty()) x_->headers.Set("Content-Type", contentType);
    x_->body.assign(body);
    // A file left set would be sent instead of the body.
    x_->file.reset();
    written_ = true;
}

std::string& Context::MutableBody() {
    x_->file.reset();
    written_ = true;
    return x_->body;
}

void Context::CloseAfterResponse() { x_->close = true; }

// Nested calls share index_. In a chain of three, handler 0 calling Next runs 1 and 2 and leaves
// index_ at 3; once it returns, the outer loop steps to 4 and ends, so no handler runs twice.
void Context::Next() {
    ++index_;
    while (index_ < static_cast<int>(chain_->size())) {
        (*chain_)[static_cast<size_t>(index_)](*this);
        ++index_;
    }
}
void Context::Abort() { index_ = kAbortIndex; }
bool Context::IsAborted() const { return index_ >= kAbortIndex; }
void Context::AbortWithStatus(int code) {
    Status(code);
    Abort();
}

void Context::Set(std::string key, std::any value) {
    for (auto& [k, v] : values_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    // Growth may move the entries, so a pointer from an earlier Get must not be used after adding
    // a key.
    values_.emplace_back(std::move(key), std::move(value));
}
const std::any* Context::Get(std::string_view key) const {
    for (const auto& [k, v] : values_)
        if (k == key) return &v;
    return nullptr;
}

Session Context::GetSession() { return Session(sessionStore_, *this); }

// Keeps only the pointer, so the chain must outlive its use here. index_ starts at -1 because Next
// increments before its first call.
void Context::Begin(const HandlersChain* chain) {
    chain_ = chain;
    index_ = -1;
    written_ = false;
    values_.clear();
    sessionStore_ = nullptr;
}

void Context::ReleaseBuffers() {
    // clear() would keep the capacity; swapping with an empty temporary frees it.
    Params().swap(params_);
    decltype(values_)().swap(values_);
    Exchange& x = *x_;
    x.headers = {};
    std::string().swap(x.body);
    std::string().swap(x.path);
    std::string().swap(x.redirectTo);
    x.clientIp.reset();
    x.clientAddress.reset();
    x.query.reset();
}

}  // namespace wren::http
