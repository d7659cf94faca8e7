#include "Vocalith/TTS/Shared/EnglishTextNormalizer.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#ifndef VOCALITH_ENGLISH_READINGS
#error "VOCALITH_ENGLISH_READINGS names the table of English sentences and their readings"
#endif

namespace {

using vocalith::EnglishTextNormalizer;

// One row of the table: a sentence as a writer puts it and the words a careful reader says.
struct CorpusRow {
    int line = 0;
    std::string sentence, reading;
};

// A sentence as the table writes it: \n for a line break and \t for a tab, which a row cannot
// hold, and \\ for a backslash.
std::string unescaped(const std::string& written) {
    std::string text;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i] != '\\' || i + 1 == written.size()) {
            text += written[i];
            continue;
        }
        const char next = written[++i];
        text += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    }
    return text;
}

// The table: one row a line, the sentence and its reading separated by one tab; a line starting
// with '#' is a heading, a blank line separates nothing. Any other line is a fault of the table.
std::vector<CorpusRow> corpusRows(const std::string& path, std::vector<std::string>& faults) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        faults.push_back("cannot open " + path);
        return {};
    }
    std::vector<CorpusRow> rows;
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        if (text.empty() || text.front() == '#') continue;
        const std::size_t tab = text.find('\t');
        if (tab == std::string::npos || tab == 0 || text.find('\t', tab + 1) != std::string::npos ||
            tab + 1 == text.size() || text.back() == '\r' || text.back() == ' ') {
            faults.push_back(path + ":" + std::to_string(line) + ": not a sentence, a tab and its reading");
            continue;
        }
        rows.push_back({line, unescaped(text.substr(0, tab)), text.substr(tab + 1)});
    }
    return rows;
}

// Every sentence of the corpus reads as its table says. A grammar change that alters any reading
// fails here with every changed row, each as sentence, expected and got, so that the change's
// author sees all the readings it altered and either mends them or writes the new ones in.
TEST(EnglishReadingCorpus, EverySentenceReadsAsTheTableSays) {
    std::vector<std::string> faults;
    const std::vector<CorpusRow> rows = corpusRows(VOCALITH_ENGLISH_READINGS, faults);
    for (const std::string& fault : faults) ADD_FAILURE() << fault;
    // The table covers the registers and the rules' neighbours only if it is of some size.
    ASSERT_GE(rows.size(), 300U) << "the table lost its rows";
    std::ostringstream changed;
    std::size_t changes = 0;
    for (const CorpusRow& row : rows) {
        const std::string got = EnglishTextNormalizer::normalizeForFrontend(row.sentence);
        if (got == row.reading) continue;
        ++changes;
        changed << "line " << row.line << "\n  sentence: " << row.sentence << "\n  expected: " << row.reading
                << "\n  got:      " << got << "\n";
    }
    EXPECT_EQ(changes, 0U) << changes << " of " << rows.size() << " readings changed:\n" << changed.str();
}

// Each sentence appears once, so that a row's line names one reading.
TEST(EnglishReadingCorpus, EachSentenceIsWrittenOnce) {
    std::vector<std::string> faults;
    const std::vector<CorpusRow> rows = corpusRows(VOCALITH_ENGLISH_READINGS, faults);
    std::vector<CorpusRow> sorted = rows;
    std::sort(sorted.begin(), sorted.end(), [](const CorpusRow& a, const CorpusRow& b) {
        return a.sentence < b.sentence || (a.sentence == b.sentence && a.line < b.line);
    });
    for (std::size_t k = 1; k < sorted.size(); ++k)
        EXPECT_NE(sorted[k].sentence, sorted[k - 1].sentence)
            << "lines " << sorted[k - 1].line << " and " << sorted[k].line << " hold the same sentence";
}

}  // namespace
