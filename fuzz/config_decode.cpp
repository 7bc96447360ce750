// The configuration decoder on any text: YAML of any shape, any scalar, any nesting.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "conf/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view yaml(reinterpret_cast<const char*>(data), size);
    auto conf = wren::conf::DecodeAppConf(yaml);
    // Every failure carries a message for the operator.
    if (!conf && conf.error().Text().empty()) __builtin_trap();
    return 0;
}
