/*
 * Serialises a grammar to OpenFst bytes in memory, then wraps such bytes in a single gzip member
 * whose header fields are fixed, so equal input gives equal output.
 */
#include "sidecar/native/text_processing/tools/grammargen/MemberWriter.hpp"

#include <sstream>
#include <stdexcept>
#include <zlib.h>

namespace textnorm::grammargen {

std::string binary(const Fst& fst, std::string_view fileName) {
    std::ostringstream out;
    if (!fst.Write(out, ::fst::FstWriteOptions(std::string(fileName)))) return {};
    return std::move(out).str();
}

std::string gzipMember(std::string_view data, std::string_view fileName) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip wrapper, which deflateSetHeader
    // requires.
    constexpr int kGzipWindow = 15 + 16;
    constexpr int kMemoryLevel = 8;
    if (deflateInit2(&stream, kMemberLevel, Z_DEFLATED, kGzipWindow, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflate setup failed");
    }
    // The header keeps a pointer to this copy, so it must outlive the deflate call.
    std::string name(fileName);
    gz_header header{};
    header.time = kMemberTime;
    header.os = kMemberOs;
    header.name = reinterpret_cast<Bytef*>(name.data());
    if (deflateSetHeader(&stream, &header) != Z_OK) throw std::runtime_error("gzip header rejected");
    // Room for the whole result, since one Z_FINISH call must end the stream; the excess is cut
    // off below.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + name.size() + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

}  // namespace textnorm::grammargen
