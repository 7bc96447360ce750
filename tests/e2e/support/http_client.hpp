#pragma once
// A small blocking HTTP/1.1 client for tests: one request per call, or several on
// one kept-alive connection.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wren::e2e {

struct HttpResponse {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string Header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
    bool HasHeader(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class HttpClient {
public:
    HttpClient(std::string host, int port);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request on the kept-alive connection (reconnecting when needed).
    // Gives nothing when the connection fails or closes before a full answer.
    std::optional<HttpResponse> Send(const HttpRequest& req);
    std::optional<HttpResponse> Get(const std::string& target) { return Send({"GET", target, {}, {}}); }
    std::optional<HttpResponse> Post(const std::string& target, const std::string& body,
                                     std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("Content-Type", "application/json");
        return Send({"POST", target, std::move(headers), body});
    }

    // Sends raw bytes on a fresh connection and gives everything read until the peer
    // closes or `timeoutMs` passes (for malformed-request tests).
    static std::string Raw(const std::string& host, int port, const std::string& bytes, int timeoutMs = 2000);

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace wren::e2e
