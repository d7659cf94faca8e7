/*
 * Turns Supertonic-3 failures into typed errors and readable messages. A caller names the failure
 * through a static factory, which packs the details into the payload struct of that case and hands
 * it to the error's constructor. In the other direction, describe() visits the payload and picks
 * the wording by its type, so the text depends on nothing but the stored details. Tensor shapes
 * kept as number lists go through one shared formatter, which is also usable outside this error.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"

#include <utility>

namespace vocalith {
namespace {

// A visitor with one overload per payload struct. std::visit needs a match for each alternative of
// the variant, so a new case without an overload here stops the build instead of producing an
// empty message.
struct DescribeSupertonic3Error {
    using E = Supertonic3ErrorCases;
    std::string operator()(const E::ModelFileNotFound& c) const {
        return "Supertonic3 model file not found: " + c.path;
    }
    std::string operator()(const E::CorruptedModel& c) const {
        return "Supertonic3 model appears corrupted: " + c.model + " (" + c.underlying + ")";
    }
    std::string operator()(const E::DownloadFailed& c) const { return "Supertonic3 download failed: " + c.detail; }
    // The supported codes are read from the constants when the message is built, so the list
    // follows the constants. For "xx" the text starts "Supertonic3 unsupported language 'xx'.
    // Available: ".
    std::string operator()(const E::UnsupportedLanguage& c) const {
        return "Supertonic3 unsupported language '" + c.code +
               "'. Available: " + joined(Supertonic3Constants::availableLanguages(), ", ");
    }
    std::string operator()(const E::VoiceStyleLoadFailed& c) const {
        return "Supertonic3 voice style load failed at " + c.path + ": " + c.underlying;
    }
    // The payload keeps the shapes as numbers and they become text only here, as in "expected [1,
    // 50, 256], got [1, 50, 128]".
    std::string operator()(const E::VoiceStyleShapeMismatch& c) const {
        return "Supertonic3 voice style " + c.component + " shape mismatch: expected " +
               supertonic3ShapeText(c.expected) + ", got " + supertonic3ShapeText(c.got);
    }
    std::string operator()(const E::UnicodeIndexerLoadFailed& c) const {
        return "Supertonic3 unicode_indexer.json load failed: " + c.detail;
    }
    std::string operator()(const E::ConfigLoadFailed& c) const {
        return "Supertonic3 tts.json load failed: " + c.detail;
    }
    // A charCount of 320 with a maxLength of 300 reads "Supertonic3 input chunk has 320 chars; max
    // chunk length is 300."
    std::string operator()(const E::TextTooLong& c) const {
        return "Supertonic3 input chunk has " + std::to_string(c.charCount) + " chars; max chunk length is " +
               std::to_string(c.maxLength) + ".";
    }
    std::string operator()(const E::InferenceFailed& c) const {
        return "Supertonic3 " + c.stage + " inference failed: " + c.underlying;
    }
    std::string operator()(const E::InvalidTensorShape& c) const {
        return "Supertonic3 " + c.stage + " tensor shape mismatch: expected " + c.expected + ", got " + c.got;
    }
    std::string operator()(const E::NotInitialized&) const {
        return "Supertonic3 manager has not been initialized. Call initialize() first.";
    }
    std::string operator()(const E::EmptyText&) const { return "Supertonic3 received empty text after normalization."; }
};

}  // namespace

// The separator goes before each element except the first, so {1, 8, 16} gives "[1, 8, 16]", a
// single 5 gives "[5]" and an empty shape gives "[]".
std::string supertonic3ShapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// The visitor holds no state, so a temporary one serves each call.
std::string Supertonic3ErrorCases::describe(const Payload& payload) {
    return std::visit(DescribeSupertonic3Error{}, payload);
}

// As in the factories below, string and vector arguments are taken by value and moved into the
// payload, so a caller passing a temporary pays for no copy.
Supertonic3Error Supertonic3Error::modelFileNotFound(std::string path) {
    return Supertonic3Error(ModelFileNotFound{std::move(path)});
}
Supertonic3Error Supertonic3Error::corruptedModel(std::string model, std::string underlying) {
    return Supertonic3Error(CorruptedModel{std::move(model), std::move(underlying)});
}
Supertonic3Error Supertonic3Error::downloadFailed(std::string detail) {
    return Supertonic3Error(DownloadFailed{std::move(detail)});
}
Supertonic3Error Supertonic3Error::unsupportedLanguage(std::string code) {
    return Supertonic3Error(UnsupportedLanguage{std::move(code)});
}
Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(std::string path, std::string underlying) {
    return Supertonic3Error(VoiceStyleLoadFailed{std::move(path), std::move(underlying)});
}
// Expected comes before got, here and in the payload. Both have the same type, so swapping them
// compiles and merely reverses the message.
Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(std::string component, std::vector<std::int64_t> expected,
                                                           std::vector<std::int64_t> got) {
    return Supertonic3Error(VoiceStyleShapeMismatch{std::move(component), std::move(expected), std::move(got)});
}
Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(std::string detail) {
    return Supertonic3Error(UnicodeIndexerLoadFailed{std::move(detail)});
}
Supertonic3Error Supertonic3Error::configLoadFailed(std::string detail) {
    return Supertonic3Error(ConfigLoadFailed{std::move(detail)});
}
// The measured length comes first and the limit second; the shared integer type hides a swap from
// the compiler.
Supertonic3Error Supertonic3Error::textTooLong(std::int64_t charCount, std::int64_t maxLength) {
    return Supertonic3Error(TextTooLong{charCount, maxLength});
}
Supertonic3Error Supertonic3Error::inferenceFailed(std::string stage, std::string underlying) {
    return Supertonic3Error(InferenceFailed{std::move(stage), std::move(underlying)});
}
// Unlike voiceStyleShapeMismatch, this takes shapes already turned into text, and the message
// shows them unchanged.
Supertonic3Error Supertonic3Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    return Supertonic3Error(InvalidTensorShape{std::move(stage), std::move(expected), std::move(got)});
}
Supertonic3Error Supertonic3Error::notInitialized() { return Supertonic3Error(NotInitialized{}); }
Supertonic3Error Supertonic3Error::emptyText() { return Supertonic3Error(EmptyText{}); }

}  // namespace vocalith
