#pragma once

#include <cstddef>
#include <string_view>

#include "postselect/ast.hpp"

namespace post_selection {

/// The deepest nesting the parser reads: each opening parenthesis and each negation is one level, in the
/// text and in the printed text of the tree it reads (which parenthesises every operator).
inline constexpr int max_nesting_depth = 256;

/// What reading an expression gave: whether one was read, its tree (meaningful on success), and the
/// position where reading stopped.
struct ParseResult {
    bool success = false;
    ast::GenericNode node;
    std::size_t stop = 0;
};

/// Reads one expression of the post-selection language from the start of `text`, skipping the six ASCII
/// white-space characters before every token and, after a successful expression, after it; `stop` is then
/// the end of the text or the first byte that is not part of the expression. Never throws for malformed
/// text (only std::bad_alloc). O(text length); fails beyond `max_nesting_depth` levels of nesting, in the
/// text or in the printed text of what it read, so that every tree it returns prints as a text it reads back.
ParseResult parseExpression(std::string_view text);

}  // namespace post_selection
