#include "tests/support/kokoro/mandarin/MandarinAssets.hpp"

#include "platform/unicode/UnicodeText.hpp"

#include <fstream>
#include <stdexcept>

namespace testsupport::mandarin {
namespace {

void putReadings(std::string& out, const std::vector<std::string>& readings) {
    out += static_cast<char>(readings.size());
    for (const auto& reading : readings) {
        out += static_cast<char>(reading.size());
        out += reading;
    }
}

void writeAssetFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::string singlesBytes(const std::vector<SingleRecord>& records) {
    std::string out;
    for (const auto& [scalar, readings] : records) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>(static_cast<std::uint32_t>(scalar) >> (8 * i) & 0xFF);
        putReadings(out, readings);
    }
    return out;
}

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
    for (const auto& c : others) emit[c] = {low, low, -1.0, -0.5};
    return vocalith::MandarinJiebaHmmTables({-1.0, low, low, -1.0},
                                            {{low, low, -0.1, low}, {low, low, -0.1, low},
                                             {-1.0, low, low, -1.0}, {-1.0, low, low, -1.0}},
                                            std::move(emit));
}

}  // namespace testsupport::mandarin
