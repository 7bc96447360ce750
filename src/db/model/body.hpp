#pragma once
// Reads the members of the first JSON value of a request body, in the order written, without
// building the document: each member is offered by key, and only the members the caller
// takes are handed over as values. Whatever follows that first value is not read.
#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>

#include "util/error.hpp"

namespace wren::model {

// Handed the value of a taken member: a scalar as it is; an array as an empty array; an
// object as an object holding only its first-level scalar "$oid" member, if any (a nested
// container there as an empty one). The deeper contents of containers are never kept, so
// the memory used stays near the size of the largest text in the body.
using MemberValue = std::function<Status(nlohmann::json&)>;

// Asked once per member of the top object: the taker of its value, or an empty one to skip it.
using MemberTaker = std::function<MemberValue(std::string_view key)>;

// The top value must be an object (null counts as an object without members); an empty
// body, malformed JSON or another kind of value fails, and malformed JSON anywhere in the
// first value outranks the first failure a taker reported (after which no member is taken).
// Strings are read by the binding's own string reader (db/model/json_string.hpp), so a long
// text is held once; everything else, and every failure's report, is the library's.
Status ReadBodyMembers(std::string_view body, const MemberTaker& take);

// The same with the library's lexer reading every string too (two growing copies of the
// current one): the reference ReadBodyMembers agrees with in every outcome, and the path
// that gives a malformed body's report in the body's own terms.
Status ReadBodyMembersLexed(std::string_view body, const MemberTaker& take);

}  // namespace wren::model
