// The form reader on arbitrary bodies: it never faults, and a body cut into pieces at
// places chosen by the input reads exactly as the body in one piece.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.hpp"

namespace {

constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

wren::http::FormLimits limits() {
    wren::http::FormLimits l;
    l.memoryFileBytes = 64;  // small, so that files go through the spool folder too
    l.memoryBytes = 4096;
    l.partHeaderBytes = 512;
    l.maxParts = 64;
    return l;
}

// Everything the form holds, or its error, as one text.
std::string summary(const wren::http::MultipartForm& f) {
    if (f.Err()) return "error: " + f.Err()->message;
    std::string out;
    for (const auto& [k, v] : f.Values()) out += k + "=" + v + ";";
    for (const auto& file : f.Files()) {
        std::string content(file.Size(), '\0');
        auto r = file.Open();
        size_t got = 0;
        while (r && got < content.size()) {
            auto n = r->Read(content.data() + got, content.size() - got);
            if (!n || *n == 0) break;
            got += *n;
        }
        if (got != content.size()) __builtin_trap();
        out += file.Field() + ":" + file.Filename() + "=" + content + ";";
    }
    return out;
}

std::string readForm(std::string_view body, const std::vector<size_t>& cuts) {
    wren::http::MultipartForm f(kType, limits());
    size_t at = 0;
    bool ok = true;
    for (size_t cut : cuts) {
        ok = ok && f.Write(body.substr(at, cut - at)).has_value();
        at = cut;
    }
    ok = ok && f.Write(body.substr(at)).has_value();
    if (ok) (void)f.Finish();
    return summary(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets the piece length (1 to 256 bytes); the rest is the body.
    const size_t step = static_cast<size_t>(data[0]) + 1;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<size_t> cuts;
    for (size_t at = step; at < body.size(); at += step) cuts.push_back(at);
    if (readForm(body, {}) != readForm(body, cuts)) __builtin_trap();
    return 0;
}
