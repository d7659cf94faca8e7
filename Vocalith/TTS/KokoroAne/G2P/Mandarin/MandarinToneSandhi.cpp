/*
 * Edits a syllable list in place: folds rhotic suffixes into their hosts and changes tones by
 * context. The suffix test only answers from the characters; merging acts on flags already set in
 * the syllables. Merging shortens the list, so word ranges given to the word-aware pass must index
 * the list as it stands at that call. Both tone passes settle "bu" and "yi" first and run the
 * third-tone rule on the result, the flat one over the whole list, the other inside words and then
 * across their joins.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"

#include <optional>
#include <stdexcept>
#include <unordered_set>

namespace vocalith {
namespace {

const std::unordered_set<std::string>& mustErhua() {
    static const std::unordered_set<std::string> words{"小院儿", "胡同儿", "范儿", "老汉儿",
                                                       "撒欢儿", "寻老礼儿", "妥妥儿", "媳妇儿"};
    return words;
}

const std::unordered_set<std::string>& notErhua() {
    static const std::unordered_set<std::string> words{
        "虐儿", "为儿", "护儿", "瞒儿", "救儿", "替儿", "有儿", "一儿", "我儿", "俺儿", "妻儿",
        "拐儿", "聋儿", "乞儿", "患儿", "幼儿", "孤儿", "婴儿", "婴幼儿", "连体儿", "脑瘫儿", "流浪儿",
        "体弱儿", "混血儿", "蜜雪儿", "舫儿", "祖儿", "美儿", "应采儿", "可儿", "侄儿", "孙儿", "侄孙儿",
        "女儿", "男儿", "红孩儿", "花儿", "虫儿", "马儿", "鸟儿", "猪儿", "猫儿", "狗儿", "少儿"};
    return words;
}

std::string joined(const std::vector<std::string>& chars, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < chars.size(); ++i) out += chars[i];
    return out;
}

// Every maximal run of two or more third tones in [first, last): all but the last become second.
void thirdToneRuns(MandarinSyllables& syllables, std::size_t first, std::size_t last) {
    std::size_t i = first;
    while (i < last) {
        if (syllables[i].tone != 3) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < last && syllables[end].tone == 3) ++end;
        // Tones 3 3 3 become 2 2 3; a lone third tone has no k to visit and stays.
        for (std::size_t k = i; k + 1 < end; ++k) syllables[k].tone = 2;
        i = end;
    }
}

int yiToneBefore(int next) {
    switch (next) {
        case 1: case 2: case 3: return 4;
        case 4: return 2;
        default: return 1;
    }
}

}  // namespace

// A longer word is judged by its own characters. A lone 儿 borrows up to two characters before it:
// after 脑 and 瘫 it is tested as 脑瘫儿, which is listed as not rhotic. With nothing before it there
// is no host, so the answer is false.
bool MandarinErhua::isSuffix(const std::vector<std::string>& word, const std::vector<std::string>& preceding) {
    if (word.empty() || (word.back() != "儿" && word.back() != "兒")) return false;
    std::vector<std::string> candidate;
    if (word.size() == 1) {
        if (preceding.empty()) return false;
        candidate.assign(preceding.size() >= 2 ? preceding.end() - 2 : preceding.begin(), preceding.end());
        candidate.push_back(word.back());
    } else {
        candidate = word;
    }
    // The word lists hold only the simplified form, so the traditional one is folded before the
    // lookups.
    for (auto& c : candidate)
        if (c == "兒") c = "儿";
    const std::string whole = joined(candidate, 0);
    if (mustErhua().contains(whole)) return true;
    if (notErhua().contains(whole)) return false;
    // Tails of two and three characters are tried as well, so 小花儿 is refused through 花儿. The must
    // list is matched on the whole candidate only, and before any refusal.
    if (candidate.size() >= 2 && notErhua().contains(joined(candidate, candidate.size() - 2))) return false;
    if (candidate.size() >= 3 && notErhua().contains(joined(candidate, candidate.size() - 3))) return false;
    return true;
}

void MandarinErhua::merge(MandarinSyllables& syllables) {
    if (syllables.size() < 2) return;
    // Runs from the back so that an erase leaves the indices still to be visited unchanged. The
    // size check above keeps size() - 1 from wrapping on an empty list.
    for (std::size_t later = syllables.size() - 1; later >= 1; --later) {
        auto& earlier = syllables[later - 1];
        const auto& suffix = syllables[later];
        // A host with an empty base or one that is itself "er" takes no suffix, and the "er" then
        // stays a syllable of its own.
        if (suffix.isErhuaSuffix && suffix.base == "er" && !earlier.base.empty() && earlier.base != "er") {
            earlier.erhua = true;
            syllables.erase(syllables.begin() + static_cast<std::ptrdiff_t>(later));
        }
    }
}

void MandarinToneSandhi::apply(MandarinSyllables& syllables) {
    if (syllables.size() < 2) return;
    std::vector<int> before;
    for (const auto& s : syllables) before.push_back(s.tone);
    // Conditions read the tones as they came in. In bu4 yi1 yang4, "bu" sees tone 1 and stays 4,
    // while "yi" sees 4 and becomes 2. The last syllable has no follower and is left out.
    for (std::size_t i = 0; i + 1 < syllables.size(); ++i) {
        const int next = before[i + 1];
        if (syllables[i].base == "bu" && before[i] == 4) {
            if (next == 4) syllables[i].tone = 2;
        } else if (syllables[i].base == "yi" && before[i] == 1 && next >= 1 && next <= 4) {
            syllables[i].tone = yiToneBefore(next);
        }
    }
    // The step above writes no third tone, so it cannot create or lengthen a run here.
    thirdToneRuns(syllables, 0, syllables.size());
}

void MandarinToneSandhiPOS::apply(MandarinSyllables& syllables, const std::vector<WordRange>& words,
                                  const std::vector<std::string>& tags) {
    // Arguments are checked before the short-list return and before any tone is written, so a
    // throw leaves the syllables as they were.
    if (tags.size() != words.size())
        throw std::invalid_argument("Mandarin tone sandhi needs one tag per word");
    for (const auto& word : words)
        if (word.first > word.last || word.last > syllables.size())
            throw std::invalid_argument("Mandarin tone sandhi word range lies outside the syllables");
    if (syllables.size() < 2) return;
    // Syllables outside every range keep no word, and so never count as a lone numeral below.
    std::vector<std::optional<std::size_t>> wordOf(syllables.size());
    for (std::size_t w = 0; w < words.size(); ++w)
        for (std::size_t i = words[w].first; i < words[w].last; ++i) wordOf[i] = w;
    std::vector<int> before;
    for (const auto& s : syllables) before.push_back(s.tone);
    for (std::size_t i = 0; i + 1 < syllables.size(); ++i) {
        auto& s = syllables[i];
        const int next = before[i + 1];
        if (s.base == "bu" && before[i] == 4 && next == 4) {
            // Between two equal bases, as in shi4 bu4 shi4, "bu" keeps its fourth tone. Only the
            // bases are compared, not the tones.
            const bool question = i > 0 && syllables[i - 1].base == syllables[i + 1].base;
            if (!question) s.tone = 2;
        } else if (s.base == "yi" && before[i] == 1) {
            const auto w = wordOf[i];
            // A one-syllable word tagged "m" keeps "yi" in the first tone.
            const bool loneNumeral = w && words[*w].last - words[*w].first == 1 && tags[*w] == "m";
            if (!loneNumeral && next >= 1 && next <= 4) s.tone = yiToneBefore(next);
        }
    }
    // Words go first, and the joins see their result. [3][3 3] becomes 3 2 3 because the join no
    // longer has two third tones, where the flat rule gives 2 2 3.
    for (const auto& word : words) thirdToneRuns(syllables, word.first, word.last);
    for (std::size_t w = 0; w + 1 < words.size(); ++w) {
        const auto& a = words[w];
        const auto& b = words[w + 1];
        // An empty range has no edge syllable: last - 1 could wrap and first could equal the list
        // size.
        if (a.first == a.last || b.first == b.last) continue;
        if (syllables[a.last - 1].tone == 3 && syllables[b.first].tone == 3) syllables[a.last - 1].tone = 2;
    }
}

}  // namespace vocalith
