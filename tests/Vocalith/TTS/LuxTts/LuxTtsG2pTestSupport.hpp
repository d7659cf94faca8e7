#pragma once
// Small lexicons and auxiliary files for the LuxTTS converter's tests.
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "tests/support/TempFolder.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <zlib.h>

namespace luxtts_tests {

// The text as one raw DEFLATE stream (no header, no checksum).
inline std::string rawDeflate(const std::string& text) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

inline nlohmann::json minimalAux() {
    return {{"phrases", nlohmann::json::object()},
            {"homographs", nlohmann::json::object()},
            {"flag_sets", nlohmann::json::object()},
            {"letters", nlohmann::json::object()}};
}

// A converter over the lexicon text (lines of tab-separated fields) and the auxiliary object.
inline vocalith::LuxTtsG2p g2pFrom(const testsupport::TempFolder& folder, const std::string& lexicon,
                                   const nlohmann::json& aux) {
    const auto lexiconFile = folder.write("lexicon.tsv.zz", rawDeflate(lexicon));
    const auto auxFile = folder.write("aux.json", aux.dump());
    return vocalith::LuxTtsG2p(lexiconFile, auxFile);
}

}  // namespace luxtts_tests
