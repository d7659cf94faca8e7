#pragma once
// The three English G2P files ("g2p_vocab.json" and the G2P kit's encoder and decoder bundles) of a
// models folder's "kokoro" folder, written to disk or served by a loopback hub.
#include "tests/support/G2PStandIns.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace testsupport {

class LoopbackHub;

// Graphemes c, a, t, é are 10 … 13; the kit's table turns them into the phoneme ids 20 … 23 (k, æ,
// t, e). The decoder's error id 99 reads "<ERR>", 23 "?" (what the tests map unk to), 30 "$".
nlohmann::json englishG2PVocabulary();
// The table of that vocabulary: c, a, t, é to k, æ, t, e.
G2PDecoderScript catG2PScript();

// <models>/kokoro/g2p_vocab.json, G2PEncoder.mlmodelc and G2PDecoder.mlmodelc: the kit's stand-ins,
// or with `programs` their twins of ML programs (tools/programkit/g2p/G2PProgramWriter.hpp).
void writeEnglishG2PFiles(const std::filesystem::path& models,
                          const nlohmann::json& vocabulary = englishG2PVocabulary(),
                          const G2PDecoderScript& script = catG2PScript(), bool programs = false);
// The same files at the root of `repo` on the hub.
void serveEnglishG2PFiles(LoopbackHub& hub, const std::string& repo, const std::string& revision = "main",
                          const nlohmann::json& vocabulary = englishG2PVocabulary(),
                          const G2PDecoderScript& script = catG2PScript(), bool programs = false);

}  // namespace testsupport
