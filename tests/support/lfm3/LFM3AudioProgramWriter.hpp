#pragma once
// The audio language model's recognition folder written as ML programs that the runtime runs: the
// bundles, functions, features, types, shapes and states of the stand-in folder
// (LFM3AudioStandIns.hpp), with its behaviour written in ops.
//
//   Encoder  (n12, n96, n375) "emb" row r: 1.0, the audio row index c·n + r as two digits (÷ 1024,
//            mod 1024), the row's code as two digits, c as two digits, 1.0 (an audio row); c the
//            calls since reset, read from "conv". The code is the band with the largest mean over
//            the row's 8 new frames, plus 1; 0 when that mean is ≤ −1.5. The caches come back + 1.
//   Stage 0  keeps in its fp16 state "count": the tokens fed back (g), the tokens heard, the code
//            of the last audio row and, from element 4 on, the token 1 + code mod 8 of each run of
//            equal non-zero codes of the audio rows (text rows between them do not end a run),
//            at most 512. A one-row call whose row is token g's moves g on. "h" is "x"
//            with the next token at values 8 and 9 (two digits): token g when heard, else 125014.
//   Stage 1  "h" is "x" (its state unused).
//   Head     "topk_v" 5 at the named token's chunk (entry 0), −60000 elsewhere; "topk_i" the
//            token's index in its chunk of 4096.
#include "tests/support/lfm3/LFM3AudioStandIns.hpp"

#include <cstdint>
#include <filesystem>

namespace testsupport::lfm3 {

// The end id the stages name once the heard tokens are spent.
inline constexpr int64_t programEndToken = 125014;

// Writes the recognition folder: assets as writeModelAssets writes them (offline transcription
// feeds ids below 1024 only: a table of 1024 rows, 4 MB instead of 512, serves it; live
// transcription feeds the end ids back), bundles as programs.
void writeProgramModelFolder(const std::filesystem::path& folder, int64_t tableRows = folderVocab);

}  // namespace testsupport::lfm3
