/*
 * Keeps a full-text index in a Xapian database, one document per entry id. Put stores an entry's
 * words, id, fingerprint and data; Find parses a query in the matching way and builds its hits
 * from the stored data; Fingerprints lets a caller compare what is indexed with what should be.
 * Put and Remove change the open database, and Commit writes the changes out. Each method that
 * uses the open database holds mu_, so calls from several threads run one after another.
 */
#include "search/index.hpp"

#include <xapian.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/crypto.hpp"

namespace wren::search {
namespace {

// Put writes and Fingerprints reads both slots by number, so renumbering would misread an index
// already on disk.
constexpr Xapian::valueno kIdSlot = 0;
constexpr Xapian::valueno kHashSlot = 1;
constexpr std::string_view kBuiltKey = "wren.built";
constexpr size_t kSnippetBytes = 240;
constexpr uint64_t kExactTotal = 1000;
// The weight of a title word, a summary word and a body word.
constexpr Xapian::termcount kTitleWeight = 5;
// Body text is indexed with the default weight of 1, so a word once in the title counts like five
// occurrences in the body.
constexpr Xapian::termcount kSummaryWeight = 2;

// Appended rather than concatenated: g++ 12 warns falsely on a literal + string here.
std::string prefixed(std::string_view prefix, std::string_view value) {
    std::string term;
    term.reserve(prefix.size() + value.size());
    term.append(prefix).append(value);
    return term;
}
// The prefixes keep ids apart from the words of the text and from cids: id "42" is the term "Q42".
std::string idTerm(std::string_view id) { return prefixed("Q", id); }
std::string cidTerm(std::string_view cid) { return prefixed("XC", cid); }

// Find reads this text back and Fingerprint hashes it, so a change to its fields changes every
// fingerprint. The JSON object sorts its keys, so equal entries give equal text.
std::string storedData(const Entry& e) {
    return nlohmann::json{{"id", e.id},           {"cid", e.cid},   {"title", e.title},
                          {"summary", e.summary}, {"text", e.text}, {"item", e.item}}
        .dump();
}

Error xapianError(std::string_view what, const Xapian::Error& e) {
    return Error(std::string(what) + ": " + e.get_msg());
}

// The stemming strategy and the n-gram flag must agree with the parser in Find, or queries would
// look for terms that Put did not store.
Xapian::TermGenerator termGenerator(const Xapian::Stem& stem) {
    Xapian::TermGenerator g;
    g.set_stemmer(stem);
    g.set_stemming_strategy(Xapian::TermGenerator::STEM_SOME);
    g.set_flags(Xapian::TermGenerator::FLAG_CJK_NGRAM);
    return g;
}

}  // namespace

struct Index::Db {
    Xapian::WritableDatabase db;
    Xapian::Stem stem{"english"};
};

std::string Fingerprint(const Entry& e) { return crypto::Hex(crypto::Sha256(storedData(e))); }

Index::Index(std::unique_ptr<Db> db) : db_(std::move(db)) {}
// Defined where Db is complete, as the unique_ptr needs that to delete it.
Index::~Index() = default;

Result<std::unique_ptr<Index>> Index::Open(const std::string& dir) {
    try {
        auto db = std::make_unique<Db>();
        // No fsync: the index is derived from the database and caught up at every start, so a
        // write lost in a machine crash costs nothing; an index left unreadable is rebuilt.
        db->db = Xapian::WritableDatabase(dir, Xapian::DB_CREATE_OR_OPEN | Xapian::DB_NO_SYNC);
        return std::unique_ptr<Index>(new Index(std::move(db)));
    } catch (const Xapian::DatabaseLockError& e) {
        // Caught before its base class and left without kUnreadable, so the caller can tell an
        // index in use from one that cannot be opened.
        return Fail(xapianError(fmt::format("the search index in \"{}\" is held by another process", dir), e));
    } catch (const Xapian::Error& e) {
        Error err = xapianError(fmt::format("the search index in \"{}\" cannot be opened", dir), e);
        err.code = kUnreadable;
        return Fail(std::move(err));
    }
}

Status Index::Put(const Entry& e) {
    std::lock_guard lock(mu_);
    try {
        Xapian::Document doc;
        Xapian::TermGenerator g = termGenerator(db_->stem);
        g.set_document(doc);
        g.index_text(FoldWidth(e.title), kTitleWeight);
        // Leaves a gap in the word positions, so the title's last word and the summary's first do
        // not pass for neighbours.
        g.increase_termpos();
        g.index_text(FoldWidth(e.summary), kSummaryWeight);
        g.increase_termpos();
        g.index_text(FoldWidth(e.text));
        // Boolean terms carry no weight: they serve lookup and filtering and leave the ranking
        // alone.
        doc.add_boolean_term(idTerm(e.id));
        if (!e.cid.empty()) doc.add_boolean_term(cidTerm(e.cid));
        doc.add_value(kIdSlot, e.id);
        doc.add_value(kHashSlot, Fingerprint(e));
        doc.set_data(storedData(e));
        // Replaces the document that holds this id term, or adds one when there is none, so
        // repeated Puts keep one document per id.
        db_->db.replace_document(idTerm(e.id), doc);
        return {};
    } catch (const Xapian::Error& x) {
        return Fail(xapianError(fmt::format("indexing {} failed", e.id), x));
    }
}

Status Index::Remove(std::string_view id) {
    std::lock_guard lock(mu_);
    try {
        db_->db.delete_document(idTerm(id));
        return {};
    } catch (const Xapian::Error& x) {
        return Fail(xapianError(fmt::format("removing {} from the index failed", id), x));
    }
}

Status Index::Commit() {
    std::lock_guard lock(mu_);
    try {
        db_->db.commit();
        return {};
    } catch (const Xapian::Error& x) {
        return Fail(xapianError("the search index could not be written", x));
    }
}

Result<Page> Index::Find(const Query& q) const {
    std::lock_guard lock(mu_);
    try {
        Xapian::QueryParser parser;
        parser.set_stemmer(db_->stem);
        parser.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
        // Each word must occur: "red bike" skips an entry that has "red" alone.
        parser.set_default_op(Xapian::Query::OP_AND);
        // No operator syntax at all: quotes, brackets, AND/OR, +/- and wildcards are words.
        Xapian::Query query = parser.parse_query(FoldWidth(q.text), Xapian::QueryParser::FLAG_CJK_NGRAM);
        Page page;
        // Text without a word in it, such as blanks, gives an empty page, not an error.
        if (query.empty()) return page;
        // OP_FILTER takes the weights from the left side, so the cid narrows the hits without
        // moving their scores.
        if (!q.cid.empty()) query = Xapian::Query(Xapian::Query::OP_FILTER, query, Xapian::Query(cidTerm(q.cid)));
        Xapian::Enquire enquire(db_->db);
        enquire.set_query(query);
        // The total is exact up to kExactTotal matches past the page, an estimate beyond:
        // counting every match of a common word would cost each search the whole index.
        const Xapian::MSet mset = enquire.get_mset(static_cast<Xapian::doccount>(q.offset),
                                                   static_cast<Xapian::doccount>(q.limit),
                                                   static_cast<Xapian::doccount>(q.offset + q.limit + kExactTotal));
        // With offset 20 and limit 10, at least 1030 matches are checked, so a total below that is
        // exact.
        page.total = mset.get_matches_estimated();
        for (auto it = mset.begin(); it != mset.end(); ++it) {
            const nlohmann::json data = nlohmann::json::parse(it.get_document().get_data());
            const std::string source = data.at("title").get<std::string>() + " \xE2\x80\x94 " +
                                       data.at("summary").get<std::string>() + " " + data.at("text").get<std::string>();
            const std::string marked = mset.snippet(WithoutMarkers(source), kSnippetBytes, db_->stem,
                                                    Xapian::MSet::SNIPPET_BACKGROUND_MODEL |
                                                        Xapian::MSet::SNIPPET_EXHAUSTIVE |
                                                        Xapian::MSet::SNIPPET_CJK_NGRAM,
                                                    std::string(kMarkStart), std::string(kMarkEnd), "\xE2\x80\xA6");
            page.hits.push_back({data.at("item").get<std::string>(), it.get_weight(), ReadMarkedSnippet(marked)});
        }
        return page;
    } catch (const Xapian::Error& x) {
        return Fail(xapianError("the search failed", x));
    } catch (const nlohmann::json::exception& x) {
        return Fail(std::string("a search index entry is unreadable: ") + x.what());
    }
}

Result<std::map<std::string, std::string>> Index::Fingerprints() const {
    std::lock_guard lock(mu_);
    try {
        std::map<std::string, std::string> out;
        auto hash = db_->db.valuestream_begin(kHashSlot);
        for (auto id = db_->db.valuestream_begin(kIdSlot); id != db_->db.valuestream_end(kIdSlot); ++id) {
            // Both streams run in document order, so hash just moves forward. If documents 1, 2
            // and 4 have ids but 2 has no hash, skip_to(2) lands on 4; the numbers differ, 2 gets
            // an empty fingerprint, and hash waits at 4 for its turn.
            hash.skip_to(id.get_docid());
            out.emplace(*id, hash != db_->db.valuestream_end(kHashSlot) && hash.get_docid() == id.get_docid()
                                 ? *hash
                                 : std::string());
        }
        return out;
    } catch (const Xapian::Error& x) {
        return Fail(xapianError("the search index could not be read", x));
    }
}

bool Index::Built() const {
    std::lock_guard lock(mu_);
    try {
        return db_->db.get_metadata(std::string(kBuiltKey)) == "1";
    } catch (const Xapian::Error&) {
        // A failed read counts as not built.
        return false;
    }
}

Status Index::MarkBuilt() {
    {
        // This lock ends with its block, because Commit takes mu_ itself.
        std::lock_guard lock(mu_);
        try {
            db_->db.set_metadata(std::string(kBuiltKey), "1");
        } catch (const Xapian::Error& x) {
            return Fail(xapianError("the search index could not be written", x));
        }
    }
    // The mark is set after the entries put before it, so this commit writes it along with those
    // still waiting.
    return Commit();
}

uint64_t Index::Count() const {
    std::lock_guard lock(mu_);
    return db_->db.get_doccount();
}

}  // namespace wren::search
