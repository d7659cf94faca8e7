#pragma once
// Stand-in kinds of the audio language model, whose outputs can be told in advance.
//
//   "lfm3-encoder"  Inputs "mel" (128 bands of 8 + 8n columns), "m1", "m2", "mask" and the caches
//       "conv", "k", "v"; outputs "conv_out", "k_out", "v_out" (each its input + 1) and "emb"
//       [1, n, 2048] float16, n the function's rows per call. Row r holds 1.0 (its marker), then the
//       audio row index c·n + r (c = calls since reset, read from "conv"), the row's code and c, each
//       as two digits (÷ 1024, mod 1024). The code is the band with the largest mean over the row's
//       8 new frames (columns 8 + 8r …), plus 1; 0 when that mean is ≤ −1.5 (silence is −2).
//       Value 7 is 1.0 (an audio row).
//   "lfm3-stage"  Params "stage" (its index j) and "stuck" (default 125014). "h" is "x" with each
//       real row's marker (value 0, 1 + j on the way in) one up, the next token's id at 8 and 9, its
//       cache slot at 10 and 11, the first "cos_g" value at 12, and the frames f and text tokens t
//       fed back so far at 13, 14 and 15, 16. Its state "count" holds the slot, g, the number of
//       codes, the last code, the padding rows that began the sequence, f, t, whether audio has
//       ended and the codes heard in audio rows (runs collapsed, 0 dropped); a one-row call of code
//       g's token (1 + code mod 8) moves g on. A fed-back speech frame is a row whose twelve
//       codebook markers (values 32 + 3c) are 1, each followed by the codebook's code as two digits
//       (a codebook-table row (c, v) holds its own three; marker 0 + j on the way in): it counts
//       one frame, and twelve codes 2016 end the audio. One-row token calls after that count text
//       tokens. The next token is code g's token, else "stuck"; 999 ("<ERR>") for a row whose
//       marker was not moved by the stage before or whose first "cos_g"/"sin_g" pair is not that of
//       its position (slot − padding, one radian per position). "write_pos" or "onehot" off the
//       state's slot fail the prediction.
//   "lfm3-head"  "topk_v"/"topk_i" in the declared chunks: the token "h" names at 5.0, plus the
//       params' (id, score) extras; other entries NaN. With a param "script" (token ids) a row
//       names script[t] instead, 125014 past its end; <ERR> stays <ERR>.
//   "lfm3-depth"  Function "depth_in" ("h" → "din" [1, 12, 1024]): slot c = (f as two digits, c),
//       f read from the row's values 13 and 14. Function "depth_pass" ("slots" → "logits"
//       [1, 12, 2017]), param "script" (frames of 12 codes): a depth-table row (c, v) adds 1 at
//       value 4 of the slot, v as two digits at 5 and 6 and c at 7 (the mask row adds nothing, so
//       the slot reads as undecided). Block c is 0 at the script's code of frame f (2016 past the
//       script) and −60000 elsewhere; decided slots not 0, 4 or 8 in number, or unlike the script,
//       put every block's 0 at 1999 instead.
//   "lfm3-codec"  Inputs "lat48" (48 per frame), "mask" and the caches "conv", "k", "v"; outputs
//       "hidden" [1, 6q, 512] and the caches: "conv" and "k" + 1 per call, "v" + 6q (the rows
//       decoded so far). A frame's six rows are one-hot at (codebook-0 code) mod 512, the code read
//       from the frame's first four FSQ digits; a "mask" unlike the sliding mask (window 30, 29
//       cached rows) over the rows decoded so far leaves every row of the call zero. Param
//       "failCall" (default −1): the call after that many fails the prediction.
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerLFM3AudioExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
