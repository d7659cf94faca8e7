/*
 * Encodes small Mandarin test assets in the binary, text and model-bundle forms that a loader
 * reads, and checks how a loader refuses a bad file. The byte encoders return strings, so a test
 * can alter or cut them before writing; the HMM tables and the model bundle go straight to a
 * folder. The refusal check is separate from these: it runs a given load in a child process and
 * turns the result into an exit code.
 */
#include "tests/support/kokoro/mandarin/MandarinAssets.hpp"

#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "platform/unicode/UnicodeText.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace testsupport::mandarin {
namespace {

// Layout is a count byte, then a length byte and the text for each reading: {"ma1", "ma3"} gives
// 2, 3, "ma1", 3, "ma3". Both numbers must stay within 255, as the cast keeps only eight bits.
void putReadings(std::string& out, const std::vector<std::string>& readings) {
    out += static_cast<char>(readings.size());
    for (const auto& reading : readings) {
        out += static_cast<char>(reading.size());
        out += reading;
    }
}

// A failed open also ends in the exception, because writing to a stream that did not open leaves
// it in a failed state.
void writeAssetFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::string singlesBytes(const std::vector<SingleRecord>& records) {
    std::string out;
    for (const auto& [scalar, readings] : records) {
        // The scalar goes out as four bytes, lowest first; the shift binds before the mask. U+4E2D
        // becomes 2D 4E 00 00.
        for (int i = 0; i < 4; ++i) out += static_cast<char>(static_cast<std::uint32_t>(scalar) >> (8 * i) & 0xFF);
        putReadings(out, readings);
    }
    return out;
}

// Keys are measured in bytes, not characters, as two bytes with the low one first: a 300-byte key
// starts with 2C 01. Records keep the caller's order, and duplicates are written as given.
std::string phrasesBytes(const std::vector<PhraseRecord>& records) {
    std::string out;
    for (const auto& [key, readings] : records) {
        out += static_cast<char>(key.size() & 0xFF);
        out += static_cast<char>(key.size() >> 8 & 0xFF);
        out += key;
        putReadings(out, readings);
    }
    return out;
}

void writeHmmFiles(const std::filesystem::path& folder, const vocalith::MandarinJiebaHmmTables& tables) {
    const auto files = tables.encoded();
    std::filesystem::create_directories(folder);
    writeAssetFile(folder / "jieba_hmm_start.bin", files.start);
    writeAssetFile(folder / "jieba_hmm_trans.bin", files.trans);
    writeAssetFile(folder / "jieba_hmm_emit.bin", files.emit);
}

vocalith::MandarinJiebaHmmTables twoCharacterWordTables(const std::vector<std::string>& wordStarts,
                                                        const std::vector<std::string>& others) {
    // Likely: begin then end, or single; a listed word start strongly prefers begin, anything else single.
    const double low = -20.0;
    std::unordered_map<std::string, vocalith::MandarinJiebaHmmTables::Scores> emit;
    for (const auto& c : wordStarts) emit[c] = {-0.1, low, low, low};
    // Runs second, so a character in both lists ends up with these scores. With scores added along
    // a path, a word start followed by one of these costs -1.0 - 0.1 - 0.1 - 1.0 = -2.2 as one
    // word, against -22.5 as two singles. Two of these in a row cost -3.0 as singles and -22.1 as
    // a word.
    for (const auto& c : others) emit[c] = {low, low, -1.0, -0.5};
    return vocalith::MandarinJiebaHmmTables(
        {-1.0, low, low, -1.0},
        {{low, low, -0.1, low}, {low, low, -0.1, low}, {-1.0, low, low, -1.0}, {-1.0, low, low, -1.0}},
        std::move(emit));
}

nlohmann::json g2pwBundle(const G2pwScript& script) {
    using coreml::testing::arrayDeclaration;
    using nlohmann::json;
    // The leading dimensions shape "input_ids" alone, and only when a fixed length is set; the
    // masks stay [1, length]. A script can thus give the ids a wrong rank while the other inputs
    // remain well formed.
    std::vector<std::int64_t> idsShape = script.leadingDimensions;
    if (script.sequenceLength) idsShape.push_back(*script.sequenceLength);
    json sentence =
        script.sequenceLength
            ? arrayDeclaration("input_ids", idsShape, "int32")
            : json{{"name", "input_ids"}, {"dataType", "int32"}, {"shape", {1, 8}}, {"shapeRange", {{1, 1}, {2, -1}}}};
    const std::int64_t length = script.sequenceLength.value_or(8);
    json inputs = json::array(
        {sentence, arrayDeclaration("attention_mask", {1, length}, "int32"),
         arrayDeclaration("token_type_ids", {1, length}, "int32"), arrayDeclaration("phoneme_mask", {1, script.labels}),
         arrayDeclaration("char_ids", {1}, "int32"), arrayDeclaration("position_ids", {1}, "int32")});
    json outputs = json::array({arrayDeclaration("probs", {1, script.labels}, script.probsType)});
    // Filters by feature name and serves inputs and outputs alike, so one `leaveOut` set can
    // remove either kind of declaration.
    const auto keep = [&](json list) {
        json kept = json::array();
        for (auto& item : list)
            if (std::find(script.leaveOut.begin(), script.leaveOut.end(), item["name"].get<std::string>()) ==
                script.leaveOut.end())
                kept.push_back(item);
        return kept;
    };
    json ids = json::object(), prefer = json::object();
    // JSON object keys are strings, so the integer ids are written in decimal.
    for (const auto& [from, to] : script.ids) ids[std::to_string(from)] = to;
    for (const auto& [from, to] : script.prefer) prefer[std::to_string(from)] = to;
    return coreml::testing::mainFunctionDescription(keep(inputs), keep(outputs), "g2pw",
                                                    {{"ids", ids}, {"prefer", prefer}});
}

std::filesystem::path writeG2pwBundle(const std::filesystem::path& folder, const G2pwScript& script) {
    const auto bundle = folder / "g2pw.mlmodelc";
    coreml::testing::writeBundle(bundle, g2pwBundle(script));
    return bundle;
}

std::string vocabText(const std::vector<std::string>& characters) {
    // The line's position is the token's id, counted from 0, so the four special tokens take 0 to
    // 3 and the first given character gets 4.
    std::string text = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
    for (const auto& c : characters) text += c + "\n";
    return text;
}

// Exit code 0 means the expected refusal: the exact `tooLarge` message for a file above the cap,
// or a "not supported" filesystem error for the rest. 1 and 2 are the same exception types with
// another cause, printed to stderr, and 3 means the load returned normally. The child keeps a
// runaway read out of the test process, under limits of 64 MiB of memory growth and 60 seconds.
testsupport::ChildOutcome refusalOf(const std::function<void()>& load, const testsupport::HostileFile& file,
                                    const std::string& tooLarge) {
    return testsupport::runInChild(
        [&] {
            try {
                load();
            } catch (const vocalith::KokoroAneError& error) {
                if (file.aboveCap && error.what() == tooLarge) return 0;
                std::fprintf(stderr, "%s: %s\n", file.what.c_str(), error.what());
                return 1;
            } catch (const std::filesystem::filesystem_error& error) {
                if (!file.aboveCap && error.code() == std::errc::not_supported) return 0;
                std::fprintf(stderr, "%s: %s\n", file.what.c_str(), error.what());
                return 2;
            }
            return 3;
        },
        {.residentGrowthBytes = std::int64_t{64} << 20, .timeout = std::chrono::seconds(60)});
}

}  // namespace testsupport::mandarin
