#pragma once
// The words around a span that decide, in the sentence matcher, whether a class's reading is kept or
// the words stay as they were said. Each list is small and closed; words compare in lower case.
#include <string_view>

namespace textnorm::itn::en::sentence_context {

// A lone "one" is the pronoun, not a count, right after one of
//   no, any, every, some, each, the, this, that, which      ("no one", "the one", "that one")
// or right before one of
//   of, another                                             ("one of them", "one another").
// A count before a noun stays a number ("four engineers and one designer").
bool isPronounOneBefore(std::string_view lowerWord);
bool isPronounOneAfter(std::string_view lowerWord);

// A lone "first" is the adverb in "first of all" and "at first"; elsewhere it is an ordinal
// ("the first half").

// Symbol words become symbols only beside a number or inside an address ("two plus two",
// "example.com slash pricing"); elsewhere they are the words they also are ("Plus we need more time",
// "let's hash it out"):
//   plus, minus, hash, dash, slash, star, percent, pipe, equals, dot.
bool isSymbolWord(std::string_view lowerWord);

// After "X to H" these make a range of counts, not a clock time ("five to ten people"):
//   a unit of measure ("percent", "kilograms", "hours", "minutes");
//   a currency: dollar, dollars, cent, cents, euro, euros, pound, pounds, bucks;
//   a plural noun: people, men, women, children, or a word of at least four letters ending in
//   "s" (not "ss" or "us") other than always, sometimes, perhaps, afterwards, towards, besides,
//   whereas, thanks, yours, ours, theirs, hers, this, does, goes, and the verbs that follow a time
//   ("ten to six works for me"): works, sounds, suits, seems, looks, fits, means.
bool isCountWord(std::string_view lowerWord);

// Before "X to H" these make it a range ("open from ten to six"): from, between.
bool opensRange(std::string_view lowerWord);

}  // namespace textnorm::itn::en::sentence_context
