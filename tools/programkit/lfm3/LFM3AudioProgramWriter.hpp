#pragma once
// The audio language model's recognition folder written as ML programs that the runtime runs: the
// bundles, functions, features, types, shapes and states of the tests' stand-in folder
// (tests/support/lfm3/LFM3AudioStandIns.hpp), with its behaviour written in ops.
//
//   Encoder  (n12, n96, n375) "emb" row r: 1.0, the audio row index c·n + r as two digits (÷ 1024,
//            mod 1024), the row's code as two digits, c as two digits, 1.0 (an audio row); c the
//            calls since reset, read from "conv". The code is the band with the largest mean over
//            the row's 8 new frames, plus 1; 0 when that mean is ≤ −1.5. The caches come back + 1.
//   Stage 0  keeps in its fp16 state "count": the tokens fed back (g), the tokens heard, the code
//            of the last audio row, the speech frames fed back, its slot (two digits), the padding
//            rows that began the sequence and, from element 8 on, the token 1 + code mod 8 of each
//            run of equal non-zero codes of the audio rows (text rows between them do not end a
//            run; at most 508). A one-row call whose row is token g's moves g on. "h" is "x" with
//            the next token at values 8 and 9 (two digits): token g when heard, else 125014; 999
//            ("<ERR>") when "write_pos" or "onehot" is off the slot, or the first "cos_g" /
//            "sin_g" pair of a row is not that of its position (slot − padding, one radian each).
//            A speech frame fed back is a row whose codebook-0 mark, value 32, is 1.0; their
//            number goes to values 13 and 14 of "h" (two digits). A frame of codebook-0 code 2016
//            ends the audio; one-row token calls after that count text tokens, at values 15 and
//            16 of "h", the end of audio at 17.
//   Stage 1  "h" is "x" (its state unused).
//   Head     "topk_v" 5 at the named token's chunk (entry 0), −60000 elsewhere; "topk_i" the
//            token's index in its chunk of 4096. The token is the stages', but once the audio has
//            ended (and unless it is <ERR>) the speech tokens' token t, t the text tokens fed back,
//            then 125014.
//   Depth    "depth_in": slot c holds the frames fed back (two digits, from "h" values 13 and 14)
//            and c. "depth_pass": block c is 0 at the script's code c of that frame (2016 past
//            the script) and −60000 elsewhere; slots not as depth_in and the depth table build
//            them (a decided slot c adds 1.0, its code as two digits and c from value 4 on), or
//            decided in a number other than 0, 4 or 8, put every block's 0 at 1999 instead.
//   Codec    (f1, f4, f25) a frame's six "hidden" rows are one-hot at its codebook-0 code (from
//            the first four FSQ digits of "lat48") mod 512; "conv" and "k" come back + 1, "v" + 6q.
#include "tools/programkit/lfm3/LFM3AudioFiles.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace programkit::lfm3 {

// The end id the stages name once the heard tokens are spent.
inline constexpr int64_t programEndToken = 125014;

// Writes the recognition folder: assets as writeModelAssets writes them (offline transcription
// feeds ids below 1024 only: a table of 1024 rows, 4 MB instead of 512, serves it; live
// transcription feeds the end ids back), bundles as programs; the head tells `speechTokens` after
// the end of audio.
void writeProgramModelFolder(const std::filesystem::path& folder, int64_t tableRows = folderVocab,
                             const std::vector<int64_t>& speechTokens = {});
// Adds the speech files: tables and codec head as writeSpeechAssets writes them for `script` with
// the latent tone head, the depth and codec decoders as programs deciding and sounding its frames.
void writeProgramSpeechFiles(const std::filesystem::path& folder, const std::vector<std::vector<int32_t>>& script);

}  // namespace programkit::lfm3
