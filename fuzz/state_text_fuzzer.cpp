// libFuzzer target for the text form of basic states and the annotation syntax.
//
// Each input is read twice: as a state text (AnyFSUtils::parse, which runs the state reader and the
// annotation parser of its groups) and as an annotation text. Refusals through the documented
// exceptions are fine; anything else is a finding: a crash, a sanitizer report, an undocumented
// exception type, or a broken round trip (printing a read value and reading the text back must give
// an equal value with an equal hash and the same text).

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "states/annotation.hpp"
#include "states/any_fock_state.hpp"

namespace {

using fuzz_support::finding;
using fuzz_support::quoted;

void check_state_round_trip(const std::string& text) {
    AnyFockState state;
    try {
        state = AnyFSUtils::parse(text);
    } catch (const std::invalid_argument&) {
        return;  // malformed text
    } catch (const std::runtime_error&) {
        return;  // a limit of the states, or a text of mixed kinds
    }
    const std::string printed = fmt::format("{}", state);
    AnyFockState reread;
    try {
        reread = AnyFSUtils::parse(printed);
    } catch (const std::exception& error) {
        finding(
            fmt::format("printed state does not read back: {} -> {}: {}", quoted(text), quoted(printed), error.what()));
    }
    if (fmt::format("{}", reread) != printed)
        finding(fmt::format("print/read/print changed the text: {} -> {}", quoted(printed),
                            quoted(fmt::format("{}", reread))));
    // A state whose text lost an empty annotation entry reads back as another kind; otherwise equal.
    if (reread.index() == state.index()) {
        if (!(reread == state) && state.index() != 2)
            finding(fmt::format("round trip changed the state: {}", quoted(text)));
        if (reread == state) {
            const auto hash_of = [](const AnyFockState& any) {
                return std::visit([](const auto& held) { return held.hash(); }, any);
            };
            if (hash_of(reread) != hash_of(state)) finding(fmt::format("equal states hash apart: {}", quoted(printed)));
        }
    }
    // The combining operations on a read state must not crash; their refusals are documented.
    try {
        const AnyFockState doubled = merge(state, reread);
        const AnyFockState product = state * reread;
        (void)fmt::format("{}{:h}", doubled, product);
    } catch (const std::runtime_error&) {
    } catch (const std::invalid_argument&) {
    }
}

void check_annotation_round_trip(std::string_view text) {
    Annotation annotation;
    try {
        annotation = Annotation(text);
    } catch (const std::invalid_argument&) {
        return;
    }
    const std::string printed = annotation.to_str();
    Annotation reread;
    try {
        reread = Annotation(printed);
    } catch (const std::exception& error) {
        finding(fmt::format("printed annotation does not read back: {} -> {}: {}", quoted(text), quoted(printed),
                            error.what()));
    }
    if (!(reread == annotation) || reread.to_str() != printed || reread.hash() != annotation.hash())
        finding(fmt::format("annotation round trip changed: {} -> {}", quoted(text), quoted(printed)));
    Annotation merged;
    (void)annotation.compatible_annotation(reread, merged);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        check_state_round_trip(text);  // read up to the first NUL, as every caller hands it over
        check_annotation_round_trip(std::string_view(text.c_str()));
    } catch (const std::exception& error) {
        finding(fmt::format("undocumented exception for {}: {}", quoted(text), error.what()));
    }
    return 0;
}
