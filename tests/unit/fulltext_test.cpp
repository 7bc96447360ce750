#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/temp_dir.hpp"
#include "search/index.hpp"
#include "search/text.hpp"

using namespace wren::search;

// A body's text is what a reader sees: no tags, no scripts, references decoded.
TEST(FullText, StripMarkup) {
    const std::pair<std::string, std::string> cases[] = {
        {"<p>One</p><p>Two</p>", " One  Two "},        // block tags keep words apart
        {"zeb<b>ra</b>", "zebra"},                     // inline tags do not split a word
        {"a<script>var x = '<p>';</script>b", "a b"},  // script contents are no text
        {"a<STYLE>p{}</STYLE>b", "a b"},               // nor style, in any case
        {"x<!-- <p>hidden</p> -->y", "x y"},           // comments are dropped whole
        {"&lt;b&gt; &amp;amp; &#20013;&#x6587;", "<b> &amp; 中文"},
        {"&unknown; &#xZZ; &", "&unknown; &#xZZ; &"},            // what is no reference stays text
        {"1 < 2 and 3 > 2", "1 < 2 and 3 > 2"},                  // a lone '<' opens no tag
        {"<img src=\"a.png\" alt=\"x\">cat", "cat"},             // attributes are no text
        {"broken \xE4\xB8", "broken \xEF\xBF\xBD\xEF\xBF\xBD"},  // invalid UTF-8 becomes U+FFFD
        {"unfinished <b", "unfinished "},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(StripMarkup(in), want) << in;
}

// Full-width letters read as ASCII; control bytes and the ideographic space as blanks.
TEST(FullText, FoldWidth) {
    const std::pair<std::string, std::string> cases[] = {
        {"ＳＰＲＩＮＧ２０２６", "SPRING2026"},
        {"中\u3000文", "中 文"},
        {"a\x01"
         "b\x02"
         "c\tc",
         "a b c c"},
        {"，。", ",。"},  // the full-width comma is ASCII's; the ideographic full stop stays
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(FoldWidth(in), want) << in;
}

// A marked snippet becomes plain text with UTF-16 spans; the index's escapes are undone.
TEST(FullText, ReadMarkedSnippet) {
    using Marks = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        const char* claim;
        std::string in;
        std::string text;
        Marks marks;
    };
    const Case cases[] = {
        {"one match", "a \x01word\x02 b", "a word b", {{2, 6}}},
        {"escapes are one unit each", "&lt;\x01x\x02&amp;&gt;&quot;", "<x&>\"", {{1, 2}}},
        {"touching spans join (a Chinese word)", "\x01发\x02\x01布\x02了", "发布了", {{0, 2}}},
        {"astral characters count two units", "\U0001F600\x01y\x02", "\U0001F600y", {{2, 3}}},
        {"an unclosed mark ends at the end",
         "ab\x01"
         "cd",
         "abcd",
         {{2, 4}}},
        {"an empty mark is no span",
         "a\x01\x02"
         "b",
         "ab",
         {}},
    };
    for (const Case& c : cases) {
        const Snippet s = ReadMarkedSnippet(c.in);
        EXPECT_EQ(s.text, c.text) << c.claim;
        EXPECT_EQ(s.marks, c.marks) << c.claim;
    }
}

namespace {

// The bytes of UTF-8 `text` between two UTF-16 offsets.
std::string utf16Slice(const std::string& text, uint32_t from, uint32_t to) {
    std::string out;
    uint32_t unit = 0;
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (unit >= from && unit < to) out.append(text, i, n);
        unit += n == 4 ? 2 : 1;
        i += n;
    }
    return out;
}

// A small corpus in both languages; ids name what each entry is for.
class FullTextIndex : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Index::Open((dir_ / "index").string());
        ASSERT_TRUE(opened) << opened.error().Text();
        index_ = std::move(*opened);
        put("0000000000000000000000a1", "c1", "公司发布二〇二六年度可持续发展报告", "节能减排",
            "<p>今天，公司发布了报告。</p>");
        put("0000000000000000000000a2", "c1", "新版官网上线", "中英双语的新网站", "<p>新网站支持中文和英文。</p>");
        put("0000000000000000000000a3", "c2", "智能仓储管理系统", "全流程数字化管理", "<p>系统覆盖入库和出库。</p>");
        put("0000000000000000000000a4", "c2", "Spring Festival open day", "Families met the team",
            "<p>Visitors <b>toured</b> the workshop.</p><script>var secretword = 1;</script>");
        put("0000000000000000000000a5", "c1", "Quarterly notes", "Figures",
            "<div class=\"wide\">The warehouse robots sorted parcels.</div>");
        put("0000000000000000000000a6", "c1", "About us 关于我们", "A team for industrial software",
            "<p>Founded in 2012; spring is our favourite season.</p>");
        ASSERT_TRUE(index_->Commit());
    }

    void put(std::string id, std::string cid, std::string title, std::string summary, std::string body) {
        Entry e{.id = id,
                .cid = cid,
                .title = title,
                .summary = summary,
                .text = StripMarkup(body),
                .item = "{\"_id\":\"" + id + "\"}"};
        ASSERT_TRUE(index_->Put(e));
    }

    std::vector<std::string> ids(const std::string& text, const std::string& cid = "") {
        auto page = index_->Find({.text = text, .cid = cid, .offset = 0, .limit = 20});
        EXPECT_TRUE(page) << text;
        std::vector<std::string> out;
        if (page) {
            for (const Hit& h : page->hits) out.push_back(h.item.substr(30, 2));
            EXPECT_EQ(page->total, out.size()) << text;
        }
        return out;
    }

    wren::test::TempDir dir_;
    std::unique_ptr<Index> index_;
};

}  // namespace

// Each query finds what a reader means, best first, and nothing it does not.
TEST_F(FullTextIndex, Queries) {
    using Ids = std::vector<std::string>;
    struct Case {
        const char* claim;
        std::string q;
        Ids want;
    };
    const Case cases[] = {
        {"a two-character Chinese word", "发布", {"a1"}},
        {"another two-character word", "官网", {"a2"}},
        {"two Chinese words", "仓储 系统", {"a3"}},
        {"a five-character phrase", "可持续发展", {"a1"}},
        {"mixed Chinese and English", "关于我们 team", {"a6"}},
        {"case is folded, title ranks over body", "SPRING", {"a4", "a6"}},
        {"full-width letters", "ｓｐｒｉｎｇ", {"a4", "a6"}},
        {"an English plural finds the singular", "festivals", {"a4"}},
        {"a word only in a body", "parcels", {"a5"}},
        {"a word split by inline markup", "toured", {"a4"}},
        {"a script's text is not matched", "secretword", {}},
        {"an attribute is not matched", "wide", {}},
        {"a tag name is not matched", "div", {}},
        {"only punctuation", "!!! ，。", {}},
        {"an empty query", "", {}},
        {"every word must match", "spring warehouse", {}},
        {"operators are words: NOT and OR are no operators", "spring NOT festival", {}},
        {"a leading minus excludes nothing", "-festival spring", {"a4"}},
        {"a star is no wildcard", "spr*", {}},
        {"quotes and brackets are no syntax", "\"(spring\"", {"a4", "a6"}},
        {"a field prefix is no syntax", "title:spring", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids(c.q), c.want) << c.claim << ": " << c.q;
}

// The category filter narrows; paging counts the whole match; a removed entry is gone.
TEST_F(FullTextIndex, FilterPagingAndRemoval) {
    EXPECT_EQ(ids("spring", "c1"), std::vector<std::string>{"a6"});
    auto second = index_->Find({.text = "spring", .offset = 1, .limit = 1});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->total, 2u);
    ASSERT_EQ(second->hits.size(), 1u);
    ASSERT_TRUE(index_->Remove("0000000000000000000000a4"));
    EXPECT_EQ(ids("spring"), std::vector<std::string>{"a6"});
    EXPECT_EQ(index_->Count(), 5u);
}

// A hit's snippet is plain text around its match, and a very long query is answered.
TEST_F(FullTextIndex, SnippetsAndLongQueries) {
    auto page = index_->Find({.text = "parcels", .limit = 1});
    ASSERT_TRUE(page);
    ASSERT_EQ(page->hits.size(), 1u);
    const Snippet& s = page->hits[0].snippet;
    EXPECT_NE(s.text.find("sorted parcels"), std::string::npos) << s.text;
    EXPECT_EQ(s.text.find('<'), std::string::npos) << s.text;
    ASSERT_EQ(s.marks.size(), 1u);
    const auto [from, to] = s.marks[0];
    EXPECT_EQ(utf16Slice(s.text, from, to), "parcels");
    EXPECT_TRUE(index_->Find({.text = std::string(4000, 'x') + " " + std::string(3000, 'y')}));
}

// Fingerprints say which entries a rescan must put again; Built survives a reopen.
TEST_F(FullTextIndex, FingerprintsAndBuilt) {
    auto known = index_->Fingerprints();
    ASSERT_TRUE(known);
    ASSERT_EQ(known->size(), 6u);
    Entry same{.id = "0000000000000000000000a5",
               .cid = "c1",
               .title = "Quarterly notes",
               .summary = "Figures",
               .text = StripMarkup("<div class=\"wide\">The warehouse robots sorted parcels.</div>"),
               .item = "{\"_id\":\"0000000000000000000000a5\"}"};
    EXPECT_EQ(known->at(same.id), Fingerprint(same));
    same.title = "Quarterly notes, revised";
    EXPECT_NE(known->at(same.id), Fingerprint(same));

    EXPECT_FALSE(index_->Built());
    ASSERT_TRUE(index_->MarkBuilt());
    index_.reset();
    auto reopened = Index::Open((dir_ / "index").string());
    ASSERT_TRUE(reopened);
    EXPECT_TRUE((*reopened)->Built());
    EXPECT_EQ((*reopened)->Count(), 6u);
    // A second writer of the same folder is refused while the first holds it.
    EXPECT_FALSE(Index::Open((dir_ / "index").string()));
}
