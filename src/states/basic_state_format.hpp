#pragma once

#include <fmt/format.h>

#include <string>

/// Reads the format specifier of the noisy, annotated and kind-independent state formatters: empty for the
/// detailed form, "h" for the per-mode counts only (sets `plain_counts`). Anything else throws
/// fmt::format_error "invalid format for FockState " followed by the rest of the format string from
/// the specifier on. Returns the position of the closing "}".
template <typename ParseContext>
constexpr auto parse_basic_state_spec(ParseContext& ctx, bool& plain_counts) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    bool seen_h = false;
    for (; it != ctx.end() && *it != '}'; ++it) {
        if (*it != 'h' || seen_h)
            throw fmt::format_error("invalid format for FockState " + std::string(ctx.begin(), ctx.end()));
        seen_h = true;
    }
    plain_counts = seen_h;
    return it;
}
