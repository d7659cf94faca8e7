#pragma once
// Small lexicons and auxiliary files for the LuxTTS converter's tests.
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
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

// The pieces `next` writes, one after another until it returns false, as one raw DEFLATE stream,
// made piece by piece: texts of hundreds of megabytes never exist whole. The run-length strategy
// is fast on runs of one byte, the default one finds the words that lines share.
inline std::string rawDeflatePieces(const std::function<bool(std::string&)>& next, bool runLength = false) {
    z_stream stream{};
    deflateInit2(&stream, runLength ? 1 : 6, Z_DEFLATED, -15, 9, runLength ? Z_RLE : Z_DEFAULT_STRATEGY);
    std::string piece, following;
    bool more = next(piece);
    std::string out;
    char buffer[1 << 16];
    for (;;) {
        following.clear();
        const bool last = !more || !next(following);
        stream.next_in = reinterpret_cast<Bytef*>(piece.data());
        stream.avail_in = static_cast<uInt>(more ? piece.size() : 0);
        const int flush = last ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            status = deflate(&stream, flush);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        if (last) break;
        piece.swap(following);
    }
    deflateEnd(&stream);
    return out;
}

// `count` copies of one byte as a raw DEFLATE stream.
inline std::string rawDeflateRepeated(char byte, std::size_t count) {
    std::size_t left = count;
    return rawDeflatePieces(
        [&](std::string& piece) {
            if (left == 0) return false;
            piece.assign(std::min<std::size_t>(left, 1 << 20), byte);
            left -= piece.size();
            return true;
        },
        true);
}

// The lines line(0) … line(count − 1), each ending in "\n", as a raw DEFLATE stream.
inline std::string rawDeflateLines(std::size_t count, const std::function<std::string(std::size_t)>& line) {
    std::size_t at = 0;
    return rawDeflatePieces([&](std::string& piece) {
        if (at == count) return false;
        while (at < count && piece.size() < (1 << 20)) piece += line(at++) + "\n";
        return true;
    });
}

inline nlohmann::json minimalAux() {
    return {{"phrases", nlohmann::json::object()},
            {"homographs", nlohmann::json::object()},
            {"flag_sets", nlohmann::json::object()},
            {"letters", nlohmann::json::object()}};
}

// A converter over the lexicon text (lines of tab-separated fields) and the auxiliary object.
inline vocalith::LuxTtsG2p g2pFrom(const harness::TempFolder& folder, const std::string& lexicon,
                                   const nlohmann::json& aux) {
    const auto lexiconFile = folder.write("lexicon.tsv.zz", rawDeflate(lexicon));
    const auto auxFile = folder.write("aux.json", aux.dump());
    return vocalith::LuxTtsG2p(lexiconFile, auxFile);
}

}  // namespace luxtts_tests
