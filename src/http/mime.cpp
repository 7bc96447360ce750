/*
 * Finds a content type in two independent ways: from a file name's extension through a fixed
 * table, or from the first bytes of the content. The extension lookup gives an empty view when it
 * knows nothing, whereas sniffing always names some type, ending in plain text or octet-stream.
 * Results are views of string literals, so they stay valid for the whole run and nobody frees
 * them.
 */
#include "http/mime.hpp"

#include "util/ascii.hpp"

#include <string>
#include <utility>

namespace wren::http {
namespace {
// Searched from the top, so order carries no meaning as long as extensions stay unique. Keys
// include the dot.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

// substr clamps to what is there, so a short `s` compares unequal. A literal prefix ends at its
// first zero byte, so signatures holding one cannot be passed this way.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string_view ContentTypeByExtension(std::string_view fileName) {
    const size_t slash = fileName.rfind('/');
    const size_t dot = fileName.rfind('.');
    // A dot before the last slash belongs to a folder: in "a.b/readme" the dot is at 1 and the
    // slash at 3, so there is no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    // From the last dot on: "x.tar.gz" is looked up as ".gz".
    const std::string_view ext = fileName.substr(dot);
    for (const auto& [e, type] : kTypes)
        if (ascii::EqualFold(e, ext)) return type;
    return {};
}

std::string_view SniffContentType(std::string_view head) {
    if (startsWith(head, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (startsWith(head, "\xFF\xD8\xFF")) return "image/jpeg";
    if (startsWith(head, "GIF87a") || startsWith(head, "GIF89a")) return "image/gif";
    if (startsWith(head, "%PDF-")) return "application/pdf";
    // RIFF is a container shared with other formats; bytes 4 to 7 hold a length and the format's
    // name starts at 8. The size check keeps substr in range.
    if (head.size() >= 12 && startsWith(head, "RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
    // Office documents such as .docx are ZIP archives too and come out as plain ZIP here; only the
    // extension tells them apart.
    if (startsWith(head, "PK\x03\x04")) return "application/zip";
    if (startsWith(head, "\x1F\x8B\x08")) return "application/x-gzip";
    // Markup may follow blank lines, so these tests use a trimmed copy of the view; the byte scan
    // below still covers all of `head`.
    std::string_view t = head;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
        t.remove_prefix(1);
    if (ascii::StartsWithFold(t, "<!doctype html") || ascii::StartsWithFold(t, "<html") ||
        ascii::StartsWithFold(t, "<head") || ascii::StartsWithFold(t, "<body"))
        return "text/html; charset=utf-8";
    if (startsWith(t, "<?xml")) return "text/xml; charset=utf-8";
    for (const char ch : head) {
        // char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative and
        // count as a control byte.
        const auto c = static_cast<unsigned char>(ch);
        // Control bytes other than layout ones mark binary data.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B)
            return "application/octet-stream";
    }
    // Bytes from 0x80 up pass the scan, so UTF-8 text ends here, as does an empty `head`.
    return "text/plain; charset=utf-8";
}

}  // namespace wren::http
