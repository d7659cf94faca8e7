/*
 * Reads a voice-style JSON file into the two flat float tensors that condition the Supertonic-3
 * models. Decoding first copies the nested arrays into a plain data struct, checking structure and
 * number ranges and throwing std::invalid_argument with the place of the fault. Loading wraps read
 * and decode failures in voiceStyleLoadFailed, then compares the declared dims with the shapes
 * from the constants, and flattens last. Encoding goes the opposite way, from the data struct back
 * to JSON with the same keys.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

namespace vocalith {
namespace {

using nlohmann::json;

[[noreturn]] void voiceMismatch(const std::string& what) { throw std::invalid_argument("typeMismatch: " + what); }

// The reference points into the given object and lasts only as long as the document does. The
// suffix where places a nested key, as in: keyNotFound "dims" in "style_ttl"; it is empty for
// top-level keys.
const json& voiceMember(const json& object, const char* key, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end()) throw std::invalid_argument("keyNotFound \"" + std::string(key) + "\"" + where);
    return *found;
}

// All three members are looked up before their types are checked, so a missing "type" is reported
// ahead of a malformed "data". The first fault found ends the decoding.
Supertonic3VoiceStyleData::Component voiceComponent(const json& document, const char* key) {
    const json& object = voiceMember(document, key, "");
    const std::string where = std::string(" in \"") + key + "\"";
    if (!object.is_object()) voiceMismatch("\"" + std::string(key) + "\" is not an object");
    Supertonic3VoiceStyleData::Component component;
    const json& data = voiceMember(object, "data", where);
    const json& dims = voiceMember(object, "dims", where);
    const json& type = voiceMember(object, "type", where);
    if (!data.is_array()) voiceMismatch("\"data\"" + where + " is not an array");
    component.data.reserve(data.size());
    for (const json& outer : data) {
        if (!outer.is_array()) voiceMismatch("\"data\"" + where + " is not three levels of arrays");
        // This reference into component.data stays valid because nothing is appended to that
        // vector until the inner loops are done. The same holds for values within rows.
        auto& rows = component.data.emplace_back();
        rows.reserve(outer.size());
        for (const json& middle : outer) {
            if (!middle.is_array()) voiceMismatch("\"data\"" + where + " is not three levels of arrays");
            auto& values = rows.emplace_back();
            values.reserve(middle.size());
            for (const json& value : middle) {
                if (!value.is_number()) voiceMismatch("\"data\"" + where + " holds a value that is not a number");
                // Read as a double so the range can be tested before narrowing: 1e39 is a valid
                // double but exceeds the largest float, about 3.4e38.
                const double number = value.get<double>();
                // A number a 32-bit float cannot hold is refused, not turned into an infinity.
                if (std::fabs(number) > std::numeric_limits<float>::max())
                    voiceMismatch("\"data\"" + where + " holds a number that does not fit a 32-bit float");
                values.push_back(static_cast<float>(number));
            }
        }
    }
    if (!dims.is_array()) voiceMismatch("\"dims\"" + where + " is not an array");
    for (const json& dim : dims) {
        // 50 is accepted, while 50.0 is a floating-point number in JSON terms and is refused. An
        // unsigned value above INT64_MAX is refused because it would not survive the signed
        // conversion below.
        if (!dim.is_number_integer() || (dim.is_number_unsigned() && dim.get<std::uint64_t>() > INT64_MAX))
            voiceMismatch("\"dims\"" + where + " holds a value that is not an integer");
        component.dims.push_back(dim.get<std::int64_t>());
    }
    if (!type.is_string()) voiceMismatch("\"type\"" + where + " is not a string");
    component.type = type.get<std::string>();
    return component;
}

// Writes the three keys that voiceComponent() requires, so encoded output can be decoded again.
json encodeComponent(const Supertonic3VoiceStyleData::Component& component) {
    return {{"data", component.data}, {"dims", component.dims}, {"type", component.type}};
}

// Appends in row-major order, the innermost index moving fastest: [[[1, 2], [3, 4]]] becomes 1, 2,
// 3, 4. Existing content of out is kept, so callers pass an empty vector.
void flattenInto(std::vector<float>& out, const Supertonic3VoiceStyleData::Component& component) {
    for (const auto& rows : component.data)
        for (const auto& values : rows) out.insert(out.end(), values.begin(), values.end());
}

}  // namespace

// Braced initializers run left to right, so a fault in "style_ttl" is reported before one in
// "style_dp".
Supertonic3VoiceStyleData Supertonic3VoiceStyleData::decode(const json& document) {
    if (!document.is_object()) voiceMismatch("the top level is not an object");
    return {voiceComponent(document, "style_ttl"), voiceComponent(document, "style_dp")};
}

json Supertonic3VoiceStyleData::encode() const {
    return {{"style_ttl", encodeComponent(styleTtl)}, {"style_dp", encodeComponent(styleDp)}};
}

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& file) {
    Supertonic3VoiceStyleData data;
    try {
        // Handlers are tried in order, so the two specific ones must stay ahead of the catch-all.
        // File system errors keep their own text, while the catch-all adds the "decode: " prefix.
        data = Supertonic3VoiceStyleData::decode(readHubJson(file, HubFileKinds::voiceStyle));
    } catch (const std::filesystem::filesystem_error&) {
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(), localizedDescription(std::current_exception()));
    } catch (const HubFileError& refused) {
        // Too large is the read's refusal; what the parse refuses is a fault of the text.
        if (refused.errorCase() == HubFileError::Case::tooLarge)
            throw Supertonic3Error::voiceStyleLoadFailed(file.string(), refused.what());
        // The message is built from the configured limit, so it stays right when maxDepth changes.
        if (refused.errorCase() == HubFileError::Case::tooDeep)
            throw Supertonic3Error::voiceStyleLoadFailed(
                file.string(),
                "decode: nesting deeper than " + std::to_string(HubFileKinds::voiceStyle.maxDepth) + " levels");
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(), std::string("decode: ") + refused.what());
    } catch (...) {
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(),
                                                     "decode: " + localizedDescription(std::current_exception()));
    }
    namespace C = Supertonic3Constants;
    const std::vector<std::int64_t> ttlShape{1, C::ttlStyleTokens, C::ttlStyleDim};
    const std::vector<std::int64_t> dpShape{1, C::dpStyleTokens, C::dpStyleDim};
    // The dims must match exactly, including the leading 1: [50, 256] is refused although it
    // describes as many values.
    if (data.styleTtl.dims != ttlShape)
        throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlShape, data.styleTtl.dims);
    if (data.styleDp.dims != dpShape)
        throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpShape, data.styleDp.dims);
    Supertonic3VoiceStyle style;
    // The stem drops the folder and the last extension only, so "voices/a.b.json" is named "a.b".
    style.name = file.stem().string();
    // Widened before multiplying so the product is computed as size_t. For [1, 50, 256] that is
    // 12800 floats, and 8 * 16 = 128 for the second tensor below.
    style.ttlValues.reserve(static_cast<std::size_t>(C::ttlStyleTokens) * C::ttlStyleDim);
    flattenInto(style.ttlValues, data.styleTtl);
    style.dpValues.reserve(static_cast<std::size_t>(C::dpStyleTokens) * C::dpStyleDim);
    flattenInto(style.dpValues, data.styleDp);
    style.ttlDims = data.styleTtl.dims;
    style.dpDims = data.styleDp.dims;
    return style;
}

}  // namespace vocalith
