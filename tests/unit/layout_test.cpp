// The README's layout list names, for each layer, the layers it uses; the build's layer
// rules (what the include check holds each layer's sources to) must say the same.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

using Uses = std::map<std::string, std::set<std::string>>;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "    src/db/   text...\n        more text   (util, conf, log)": a layer's entry may run
// over several lines, and its uses close the entry; a layer that uses nothing has none.
Uses readmeLayers(const std::string& readme) {
    const size_t from = readme.find("\n## Layout\n");
    const size_t to = readme.find("\n## ", from + 1);
    std::istringstream in(readme.substr(from, to - from));
    static const std::regex entry(R"(^    src/([a-z_]+)/)");
    static const std::regex other(R"(^    [^ ])");
    static const std::regex uses(R"(\(([a-z_, ]+)\)\s*$)");
    static const std::regex word(R"([a-z_]+)");
    Uses out;
    std::string layer;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, entry)) {
            layer = m[1];
            out[layer];
        } else if (std::regex_search(line, other)) {
            layer.clear();  // the next entry is not a layer (src/main.cpp, tools/...)
        }
        if (!layer.empty() && std::regex_search(line, m, uses)) {
            const std::string list = m[1];
            for (std::sregex_iterator it(list.begin(), list.end(), word), end; it != end; ++it)
                out[layer].insert(it->str());
        }
    }
    return out;
}

// "db=db,util,conf,...": the layer itself, then every layer its sources may include.
Uses ruleLayers(const std::string& rules) {
    std::istringstream in(rules);
    static const std::regex rule(R"(^([a-z_]+)=(.*)$)");
    static const std::regex word(R"([a-z_]+)");
    Uses out;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, rule)) continue;
        const std::string layer = m[1], list = m[2];
        auto& reach = out[layer];
        for (std::sregex_iterator it(list.begin(), list.end(), word), end; it != end; ++it)
            if (it->str() != layer) reach.insert(it->str());
    }
    return out;
}

std::string show(const Uses& uses) {
    std::string out;
    for (const auto& [layer, used] : uses) {
        out += "  src/" + layer + "/ (";
        for (const auto& u : used) out += (out.back() == '(' ? "" : ", ") + u;
        out += ")\n";
    }
    return out;
}

}  // namespace

TEST(Layout, ReadmeLayerListMatchesTheBuildsLayerRules) {
    const std::string readme = readAll(std::string(WREN_SOURCE_DIR) + "/README.md");
    const std::string rules = readAll(WREN_LAYER_RULES);
    ASSERT_NE(readme.find("\n## Layout\n"), std::string::npos) << "README.md has no Layout section";
    ASSERT_FALSE(rules.empty()) << WREN_LAYER_RULES << " is empty or missing";
    const Uses built = ruleLayers(rules);
    EXPECT_EQ(readmeLayers(readme), built) << "the layers as the build has them:\n" << show(built);
}
