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

// `count` copies of one byte as a raw DEFLATE stream, made in pieces (run-length strategy).
inline std::string rawDeflateRepeated(char byte, std::size_t count) {
    z_stream stream{};
    deflateInit2(&stream, 1, Z_DEFLATED, -15, 9, Z_RLE);
    const std::string piece(1 << 20, byte);
    std::string out;
    char buffer[1 << 16];
    for (std::size_t left = count;;) {
        const std::size_t take = left < piece.size() ? left : piece.size();
        left -= take;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        stream.avail_in = static_cast<uInt>(take);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            status = deflate(&stream, flush);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        if (left == 0) break;
    }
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
