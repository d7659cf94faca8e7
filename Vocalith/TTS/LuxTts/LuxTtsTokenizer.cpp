/*
 * Loads a symbol-to-id map from a tab-separated text file and turns phonemes into ids through it.
 * The constructor reads the file, checks its encoding, splits it into lines and fills the map,
 * throwing at the first broken rule, so a finished object has unique keys and a pad id. Keys and
 * looked-up symbols both go through NFC; drop it on one side and composed and decomposed spellings
 * stop matching.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsTokenizer.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <set>
#include <system_error>

namespace vocalith {
namespace {

const AppLogger& luxTokenizerLogger() {
    static const AppLogger logger("LuxTtsTokenizer");
    return logger;
}

// The text's lines: a line feed breaks unless a carriage return precedes it (the two form one
// character, which is no line break); empty lines are dropped.
std::vector<std::string_view> luxTokenLines(std::string_view text) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
        // For "a\n\nb" the feed at index 2 finds start already at 2, so no line is pushed, yet
        // start still moves on to 3.
        if (i > start) lines.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    if (text.size() > start) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

LuxTtsTokenizer::LuxTtsTokenizer(const std::filesystem::path& tokensFileURL) {
    std::string text;
    try {
        text = readHubFile(tokensFileURL, HubFileKinds::vocabulary);
    } catch (const HubFileError&) {
        throw LuxTtsError::tokenizerFailed("cannot read " + tokensFileURL.string() + ": " +
                                           std::make_error_code(std::errc::file_too_large).message());
    } catch (const std::filesystem::filesystem_error& error) {
        throw LuxTtsError::tokenizerFailed("cannot read " + tokensFileURL.string() + ": " + error.code().message());
    }
    if (!isValidUTF8(text))
        throw LuxTtsError::tokenizerFailed("cannot read " + tokensFileURL.string() + ": the file is not UTF-8 text");
    for (const std::string_view line : luxTokenLines(text)) {
        const std::size_t tab = line.find('\t');
        // The tab test has to come first: npos + 1 wraps to 0, and the whole line would be parsed
        // as the id.
        const auto id = tab == std::string_view::npos ? std::nullopt : decimalInteger(line.substr(tab + 1));
        if (!id) throw LuxTtsError::tokenizerFailed("malformed tokens.txt line: " + std::string(line));
        const std::string token(line.substr(0, tab));
        // emplace leaves an existing key alone and reports false. Duplicates are judged after NFC,
        // so two spellings with different bytes can still clash; repeated ids are not checked.
        if (!tokenToId_.emplace(platform::unicode::nfc(token), *id).second)
            throw LuxTtsError::tokenizerFailed("duplicate token: " + token);
    }
    const auto pad = tokenToId_.find("_");
    if (pad == tokenToId_.end()) throw LuxTtsError::tokenizerFailed("tokens.txt has no pad token '_'");
    padId_ = pad->second;
}

std::vector<std::int64_t> LuxTtsTokenizer::tokenIds(std::string_view phonemes) const {
    const std::u32string scalars = platform::unicode::scalars(phonemes);
    std::vector<std::int64_t> ids;
    ids.reserve(scalars.size());
    std::set<std::string> skipped;
    std::string symbol;
    for (const char32_t scalar : scalars) {
        // appendUtf8 adds to the string, so the previous scalar has to be cleared first.
        symbol.clear();
        platform::unicode::appendUtf8(symbol, scalar);
        // A scalar with a canonical singleton decomposition (the Ångström sign) finds the letter's key.
        const auto found = tokenToId_.find(platform::unicode::nfc(symbol));
        if (found != tokenToId_.end())
            ids.push_back(found->second);
        else
            skipped.insert(symbol);
    }
    // The set names a repeated unknown symbol once, in byte order, however often it occurs in the
    // text.
    if (!skipped.empty()) {
        std::string list;
        for (const auto& name : skipped) list += (list.empty() ? "" : " ") + name;
        luxTokenizerLogger().warning("Skipped OOV phoneme tokens: " + list);
    }
    return ids;
}

// Looks up each string whole, so a key of several scalars can match here, which the
// scalar-by-scalar overload cannot do.
std::vector<std::int64_t> LuxTtsTokenizer::tokenIds(const std::vector<std::string>& tokens) const {
    std::vector<std::int64_t> ids;
    ids.reserve(tokens.size());
    for (const auto& token : tokens)
        if (const auto found = tokenToId_.find(platform::unicode::nfc(token)); found != tokenToId_.end())
            ids.push_back(found->second);
    return ids;
}

}  // namespace vocalith
