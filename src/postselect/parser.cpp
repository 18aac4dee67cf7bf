// The grammar of post-selection expressions, written with Boost.Spirit X3 and kept in this one translation
// unit (X3 is slow to compile).
//
// The language is an ordered choice with backtracking:
//   abstractNode := notNode | orNode | andNode | xorNode | "(" abstractNode ")" | comparison
//   notNode      := ("NOT" | "!") abstractNode
//   orNode       := operand (("|" | "OR" | "or") operand)+         andNode and xorNode alike
//   operand      := comparison | notNode | "(" abstractNode ")"
//   comparison   := "[" number ("," number)* "]" ("==" | "!=" | ">" | ">=" | "<" | "<=") number
// Read literally, it reads an operand again for each of orNode, andNode, xorNode and the bracketed form,
// which multiplies the work by four per level of nesting. The rules below accept the same texts and build
// the same trees in one pass: the alternatives start with different tokens ("NOT" or "!", "[", "("), and so
// do the three connectives, so a negation that failed is never tried again as an operand, and an operand is
// read once and then continued by the one chain whose connective follows it, if any. A choice between ">"
// and ">=" (or "<" and "<=") is settled by the longest symbol: the shorter one must be followed by a
// number, which cannot start with "=".

#include "postselect/parser.hpp"

#include <algorithm>

#include <boost/fusion/include/at_c.hpp>
#include <boost/spirit/home/x3.hpp>
#include <cstdint>
#include <utility>
#include <vector>

namespace post_selection {

namespace {

namespace x3 = boost::spirit::x3;
using ast::GenericNode;

enum class Comparison { Equal, NotEqual, GreaterThan, GreaterOrEqual, LessThan, LessOrEqual };

GenericNode make_comparison(Comparison kind, std::vector<int> modes, int expected) {
    using namespace ast::LeafNodes;
    switch (kind) {
        case Comparison::Equal:
            return Equal(std::move(modes), expected);
        case Comparison::NotEqual:
            return NotEqual(std::move(modes), expected);
        case Comparison::GreaterThan:
            return GreaterThan(std::move(modes), expected);
        case Comparison::GreaterOrEqual:
            return GreaterOrEqual(std::move(modes), expected);
        case Comparison::LessThan:
            return LessThan(std::move(modes), expected);
        case Comparison::LessOrEqual:
            break;
    }
    return LessOrEqual(std::move(modes), expected);
}

/// One of the six ASCII white-space characters (space, tab, line feed, vertical tab, form feed, carriage
/// return), whatever the locale.
struct AsciiSpace : x3::parser<AsciiSpace> {
    using attribute_type = x3::unused_type;

    template <class Iterator, class Context, class RContext, class Attribute>
    bool parse(Iterator& first, const Iterator& last, const Context&, RContext&, Attribute&) const {
        if (first == last) return false;
        switch (*first) {
            case ' ':
            case '\t':
            case '\n':
            case '\v':
            case '\f':
            case '\r':
                ++first;
                return true;
            default:
                return false;
        }
    }
};
const AsciiSpace ascii_space{};

/// Key of the nesting depth of the running parse in the parse context.
struct depth_key;

/// Its subject one nesting level deeper: fails without reading when max_nesting_depth levels are open.
template <class Subject>
struct NestingLevel : x3::unary_parser<Subject, NestingLevel<Subject>> {
    using base_type = x3::unary_parser<Subject, NestingLevel<Subject>>;
    static const bool is_pass_through_unary = true;

    constexpr NestingLevel(const Subject& subject) : base_type(subject) {}

    template <class Iterator, class Context, class RContext, class Attribute>
    bool parse(Iterator& first, const Iterator& last, const Context& context, RContext& rcontext,
               Attribute& attribute) const {
        int& depth = x3::get<depth_key>(context);
        if (depth >= max_nesting_depth) return false;
        ++depth;
        const bool read = this->subject.parse(first, last, context, rcontext, attribute);
        --depth;
        return read;
    }
};

struct NestingLevelGenerator {
    template <class Subject>
    constexpr NestingLevel<typename x3::extension::as_parser<Subject>::value_type> operator[](
        const Subject& subject) const {
        return {x3::as_parser(subject)};
    }
};
const NestingLevelGenerator nesting_level{};

/// The comparison operators, built once at load time.
struct ComparisonSymbols : x3::symbols<Comparison> {
    ComparisonSymbols() {
        add("==", Comparison::Equal)("!=", Comparison::NotEqual)(">", Comparison::GreaterThan)(
            ">=", Comparison::GreaterOrEqual)("<", Comparison::LessThan)("<=", Comparison::LessOrEqual);
    }
};
const ComparisonSymbols comparison_operator;

/// An unsigned 32-bit decimal number: leading zeros do not count, a larger value is no number.
const x3::uint_parser<std::uint32_t> number;

// Semantic actions.
const auto assign = [](auto& ctx) { x3::_val(ctx) = std::move(x3::_attr(ctx)); };
const auto append = [](auto& ctx) { x3::_val(ctx).push_back(std::move(x3::_attr(ctx))); };
const auto negate = [](auto& ctx) { x3::_val(ctx) = ast::OperatorNodes::Not({std::move(x3::_attr(ctx))}); };
/// The operand read so far becomes the first child of a chain of `Chain` whose further operands follow.
template <class Chain>
const auto chain = [](auto& ctx) {
    std::vector<GenericNode>& further = x3::_attr(ctx);
    std::vector<GenericNode> children;
    children.reserve(further.size() + 1);
    children.push_back(std::move(x3::_val(ctx)));
    for (GenericNode& operand : further) children.push_back(std::move(operand));
    x3::_val(ctx) = Chain(std::move(children));
};
/// Numbers are stored by their bit pattern: 2147483648 and more become negative, for `verify` to refuse.
const auto comparison_of = [](auto& ctx) {
    auto& parts = x3::_attr(ctx);
    const std::vector<std::uint32_t>& read_modes = boost::fusion::at_c<0>(parts);
    std::vector<int> modes(read_modes.begin(), read_modes.end());
    x3::_val(ctx) = make_comparison(boost::fusion::at_c<1>(parts), std::move(modes),
                                    static_cast<int>(boost::fusion::at_c<2>(parts)));
};

const x3::rule<class predicate_rule, GenericNode> predicate = "predicate";
const x3::rule<class abstract_node_rule, GenericNode> abstractNode = "abstractNode";
const x3::rule<class not_node_rule, GenericNode> notNode = "notNode";
const x3::rule<class bracketed_rule, GenericNode> bracketed = "bracketed";
const x3::rule<class first_operand_rule, GenericNode> firstOperand = "firstOperand";
const x3::rule<class operand_rule, GenericNode> operand = "operand";
const x3::rule<class or_node_rule, std::vector<GenericNode>> orNode = "orNode";
const x3::rule<class and_node_rule, std::vector<GenericNode>> andNode = "andNode";
const x3::rule<class xor_node_rule, std::vector<GenericNode>> xorNode = "xorNode";
const x3::rule<class comparison_rule, GenericNode> comparison = "comparison";
const x3::rule<class mode_list_rule, std::vector<std::uint32_t>> modeList = "modeList";

const auto predicate_def = abstractNode[assign];
// A negation first; otherwise an operand (not a negation: that just failed) and the chain that follows it.
const auto abstractNode_def = notNode[assign] | (firstOperand[assign] >> -(orNode[chain<ast::OperatorNodes::Or>] |
                                                                            andNode[chain<ast::OperatorNodes::And>] |
                                                                            xorNode[chain<ast::OperatorNodes::Xor>]));
const auto notNode_def = nesting_level[(x3::lit("NOT") | '!') >> abstractNode[negate]];
const auto bracketed_def = nesting_level[x3::lit('(') >> abstractNode[assign] >> ')'];
const auto firstOperand_def = comparison[assign] | bracketed[assign];
const auto operand_def = comparison[assign] | notNode[assign] | bracketed[assign];
const auto orNode_def = +((x3::lit('|') | "OR" | "or") >> operand[append]);
const auto andNode_def = +((x3::lit('&') | "AND" | "and") >> operand[append]);
const auto xorNode_def = +((x3::lit("XOR") | "xor" | '^') >> operand[append]);
const auto comparison_def = (modeList >> comparison_operator >> number)[comparison_of];
const auto modeList_def = x3::lit('[') >> (number % ',') >> ']';

BOOST_SPIRIT_DEFINE(predicate, abstractNode, notNode, bracketed, firstOperand, operand, orNode, andNode, xorNode,
                    comparison, modeList)

// The nesting of the tree's printed text as the parser counts it: each operator one level (its parentheses),
// each negation one, and one more for a negation followed by further operands of its operator, which
// prints in parentheses of its own. A negation reads the whole chain after it without parentheses, so a
// text can nest less than its printed form: "![0]==1 & ![0]==1 & [0]==1" nests 2 levels, its text
// "! ([0] == 1 & ! ([0] == 1 & [0] == 1))" 4. The tree of a text within the limit is at most twice as deep
// as the limit, so the recursion stays shallow.
int printedNesting(const GenericNode& node) {
    const auto* operation = dynamic_cast<const ast::OperatorNodes::ANode*>(&node.node());
    if (!operation) return 0;
    const std::vector<GenericNode>& children = operation->getChildren();
    int deepest = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
        const bool own_parentheses =
            i + 1 < children.size() && boost::get<ast::OperatorNodes::Not>(&children[i]) != nullptr;
        deepest = std::max(deepest, printedNesting(children[i]) + (own_parentheses ? 1 : 0));
    }
    return 1 + deepest;
}

}  // namespace

ParseResult parseExpression(std::string_view text) {
    ParseResult result;
    auto position = text.begin();
    int depth = 0;
    result.success = x3::phrase_parse(position, text.end(), x3::with<depth_key>(depth)[predicate], ascii_space,
                                      result.node, x3::skip_flag::post_skip);
    result.stop = static_cast<std::size_t>(position - text.begin());
    // A tree whose printed text would nest too deep is refused too: every expression read prints as a text
    // that reads back.
    if (result.success && printedNesting(result.node) > max_nesting_depth) result.success = false;
    return result;
}

}  // namespace post_selection
