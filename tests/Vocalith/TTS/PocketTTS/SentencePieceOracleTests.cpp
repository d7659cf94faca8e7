// Two small unigram models with byte fallback, trained once by the reference SentencePiece trainer
// (identity normalisation, extra white space kept), and the ids its encoder gave for single-spaced
// strings. The tokenizer must give the same ids, but for one tie: in "1,000" the pieces "0" (361)
// and "00" (381) score alike in either order; the reference encoder gives 381, 361, while equal
// totals here keep the path whose last piece starts earliest, 361, 381.
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Reads the whole file in binary mode, so no byte is translated. A file that can't be opened gives
// an empty vector rather than an error, which shows up later as a tokenizer without the expected
// pieces.
std::vector<std::uint8_t> oracleModelBytes(const std::string& name) {
    std::ifstream file(std::string(POCKET_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// In both models the byte pieces sit at 3 + byte value, so ids 3 to 258 in a row mean that a
// character had no piece of its own. In "Café" the é is C3 A9 and comes out as 198, 172; in
// "Brücke" the k, 0x6B, comes out as 110. This makes a failing row readable without the model file
// at hand.
TEST(SentencePieceOracleTests, IdsOfTheReferenceEncoder) {
    struct Row {
        const char* model;
        const char* text;
        std::vector<int> ids;
    };
    const Row rows[] = {
        {"pocket_en.model",
         "The meeting started at nine.",
         {290, 260, 318, 284, 286, 263, 279, 263, 307, 269, 263, 303, 339, 266}},
        {"pocket_en.model", "hello world", {259, 267, 293, 270, 309, 304, 399, 261}},
        {"pocket_en.model",
         "Please send the summary to everyone on the team before noon.",
         {259, 375, 316, 353, 271, 261, 262, 260, 286, 300, 312, 386, 264, 270, 259, 260,
          322, 393, 260, 277, 262, 260, 264, 260, 383, 330, 296, 260, 351, 393, 266}},
        {"pocket_en.model", "A zebra, a quiz and a jazz band!", {259, 370, 259, 378, 260, 282, 275, 285, 272,
                                                                 269, 259, 380, 276, 288, 378, 259, 268, 261,
                                                                 269, 314, 285, 378, 378, 332, 268, 261, 36}},
        {"pocket_en.model", "Café Ωmega 日本 🙂 done", {259, 371, 285, 335, 198, 172, 259, 209, 172, 310,
                                                              278, 285, 259, 233, 154, 168, 233, 159, 175, 259,
                                                              243, 162, 156, 133, 259, 261, 393, 260}},
        {"pocket_en.model", "x", {259, 360}},
        {"pocket_en.model", "1,000 people and 3.5 euros", {259, 363, 272, 361, 381, 259, 281, 260, 270, 281, 299, 259,
                                                           268, 261, 259, 366, 266, 368, 259, 260, 276, 337, 265}},
        {"pocket_mix.model", "La réunion commence à neuf heures.", {311, 261, 317, 357, 263, 329, 322, 290, 335, 260,
                                                                    259, 282, 291, 260, 273, 297, 314, 285, 262, 265}},
        {"pocket_mix.model",
         "Die Brücke über den Fluss ist schön.",
         {259, 303, 263, 260, 259, 346, 268, 301, 278, 110, 260, 259, 301, 279, 292,
          300, 264, 259, 347, 266, 288, 262, 259, 263, 275, 289, 294, 313, 264, 265}},
        {"pocket_mix.model",
         "¿Dónde está la señora?",
         {259, 197, 194, 303, 309, 321, 270, 306, 272, 289, 260, 324, 296, 345}},
        {"pocket_mix.model", "Ærøskøbing og Ŝ ĉ ĝ", {259, 198, 137, 268, 198, 187, 262, 110, 198, 187, 279, 263, 264,
                                                     305, 259, 267, 305, 259, 200, 159, 259, 199, 140, 259, 199, 160}},
        {"pocket_mix.model",
         "Straße, Fluss und Stein.",
         {310, 296, 198, 162, 260, 281, 259, 347, 266, 288, 262, 287, 274, 310, 319, 265}},
    };
    // Each model is parsed once and shared by its rows; encode works on a const tokenizer, so the
    // order of the rows doesn't matter.
    const vocalith::SentencePieceTokenizer english(oracleModelBytes("pocket_en.model"));
    const vocalith::SentencePieceTokenizer mixed(oracleModelBytes("pocket_mix.model"));
    // Fails at once if the English model file was not found or was read short, before the id
    // mismatches that would follow.
    EXPECT_EQ(english.scores().size(), 400u);
    // The keys are single bytes, so 256 entries mean that each byte value has a piece and
    // uncovered text can always be spelled out in bytes.
    EXPECT_EQ(english.byteToId().size(), 256u);
    for (const Row& row : rows) {
        // The comparison goes through std::string because == on two char pointers would compare
        // addresses, not text.
        const auto& tokenizer = std::string(row.model) == "pocket_en.model" ? english : mixed;
        EXPECT_EQ(tokenizer.encode(row.text), row.ids) << row.text;
    }
}

}  // namespace
