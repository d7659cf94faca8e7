/*
 * Decides whether a caller's variant text may become part of a file path, and throws when it may
 * not. Both predicates combine one character test with one component test. The require functions
 * wrap them and hand back the same view, so a check can sit inside the expression that builds a
 * path.
 */
#include "Vocalith/ModelNamesError.hpp"

#include "Vocalith/Shared/TextUtils.hpp"

namespace vocalith {
namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Bytes of 0x80 and above pass, so UTF-8 names are accepted. Empty text passes too and is left to
// isSafeComponent.
bool hasUnsafeCharacter(std::string_view text) {
    for (unsigned char c : text) {
        if (isControl(c) || c == '\\') return true;
    }
    return false;
}

bool isSafeComponent(std::string_view component) { return !component.empty() && component != "." && component != ".."; }

}  // namespace

std::string ModelNamesErrorCases::describe(const Payload& payload) {
    return "Invalid model variant '" + escapedForLog(std::get<InvalidVariant>(payload).variant) +
           "': it must name a file inside the model folder";
}

bool isVariantPath(std::string_view variant) {
    if (hasUnsafeCharacter(variant)) return false;
    // Walks the text component by component: "v3//a" passes "v3", then fails on the empty part. A
    // leading or trailing "/" fails the same way.
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = variant.find('/', start);
        if (slash == std::string_view::npos) return isSafeComponent(variant.substr(start));
        if (!isSafeComponent(variant.substr(start, slash - start))) return false;
        start = slash + 1;
    }
}

bool isVariantName(std::string_view variant) {
    return !hasUnsafeCharacter(variant) && variant.find('/') == std::string_view::npos && isSafeComponent(variant);
}

// The result views the caller's characters, so it must not outlive them.
std::string_view requireVariantPath(std::string_view variant) {
    if (!isVariantPath(variant)) throw ModelNamesError::invalidVariant(std::string(variant));
    return variant;
}

std::string_view requireVariantName(std::string_view variant) {
    if (!isVariantName(variant)) throw ModelNamesError::invalidVariant(std::string(variant));
    return variant;
}

}  // namespace vocalith
