#pragma once
#include <string_view>

namespace wren::http {

// The content type of a file by its extension (letter case ignored); empty when unknown.
std::string_view ContentTypeByExtension(std::string_view fileName);
// The content type read from the first bytes of a file, for names without a known extension.
std::string_view SniffContentType(std::string_view head);

}  // namespace wren::http
