#pragma once
// What the grapheme-to-phoneme model tests share: a models folder with the stand-in kit's bundles,
// the English test vocabulary and a capture of the log records.
#include "Vocalith/Shared/AppLogger.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/G2PStandIns.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/g2p/G2PFiles.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/g2p/G2PProgramWriter.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace g2p_tests {

inline nlohmann::json englishVocabulary() { return testsupport::englishG2PVocabulary(); }
inline testsupport::G2PDecoderScript catScript() { return testsupport::catG2PScript(); }

// Whether the backend ("standins" or "programs") can declare the script's decoder: the programs
// give logits of every length over at least one id, so the stand-ins alone play a decoder of fixed
// logits or of none.
inline bool backendDeclares(const std::string& backend, const testsupport::G2PDecoderScript& script) {
    return backend == "standins" || (!script.fixedLogits && script.vocabulary > 0);
}

// The English pair in "<models>/kokoro" as the backend's bundles.
inline void writeEnglishModels(const std::filesystem::path& models, const std::string& backend,
                               const testsupport::G2PDecoderScript& script) {
    if (backend == "programs") return programkit::writeG2PPrograms(models, script);
    testsupport::writeG2PBundles(models, testsupport::g2pEncoderBundle(), testsupport::g2pDecoderBundle(script));
}

// The same for the multilingual pair.
inline void writeMultilingualModels(const std::filesystem::path& models, const std::string& backend,
                                    const testsupport::G2PDecoderScript& script) {
    if (backend == "programs") return programkit::writeMultilingualG2PPrograms(models, script);
    testsupport::writeMultilingualG2PBundles(models, testsupport::multilingualG2PEncoderBundle(),
                                             testsupport::multilingualG2PDecoderBundle(script));
}

// A bundle of the "zeros" kind that takes the given model's inputs and answers only an output named
// "other": a model without the output it should give.
inline nlohmann::json withoutItsOutput(nlohmann::json bundle) {
    auto& function = bundle["functions"][0];
    function["outputs"] = {{{"name", "other"}, {"dataType", "float32"}, {"shape", {1, 1}}}};
    function["executor"] = {{"kind", "zeros"}, {"params", nlohmann::json::object()}};
    return bundle;
}

}  // namespace g2p_tests
