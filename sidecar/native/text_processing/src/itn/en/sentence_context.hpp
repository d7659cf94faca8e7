#pragma once
// The words around a span that decide, in the sentence matcher, whether a class's reading is kept or
// the words stay as they were said. Each list is small and closed; words compare in lower case.
#include <string_view>
#include <vector>

namespace textnorm::itn::en::sentence_context {

// A lone "one" is the pronoun, not a count, right after one of
//   no, any, every, some, each, the, this, that, which      ("no one", "the one", "that one")
// or right before one of
//   of, another                                             ("one of them", "one another").
// A count before a noun stays a number ("four engineers and one designer").
bool isPronounOneBefore(std::string_view lowerWord);
bool isPronounOneAfter(std::string_view lowerWord);
// It is the pronoun too where it ends a noun phrase after a modifier ("the red one", "the second one
// is done"; not "one designer"): after one of
//   second, third, fourth, fifth, first, last, next, other, same, only, right, wrong, new, old, older,
//   newer, big, small, little, large, good, bad, better, best, worse, worst, latest, final, main,
//   current, whole, real, easy, hard, red, blue, green, black, white, yellow
// and before the end, a mark, or one of
//   is, was, are, were, will, would, can, could, should, might, must, has, had, have, does, did, do,
//   that, which, who, and, or, but, in, on, at, for, with, from, to, by, then, too, here, there, now,
//   please, i, you, he, she, it, we, they.
bool isModifierBeforeOne(std::string_view lowerWord);
bool isFunctionWord(std::string_view lowerWord);
// And in sayings that count nothing, when the words after it begin with one of
//   "time", "more", "step at a time", "by one", "on one", "way or another"
// ("a one time cost", "One more thing", "one step at a time").
bool isIdiomWithOne(const std::vector<std::string_view>& lowerWordsAfter);

// Numbers said one after another after one of costs, cost, paid, pay, pays, priced, charge,
// charged, or before "per" or a currency word, are a price, not a year ("It costs nineteen ninety
// nine per month").
bool isPriceWord(std::string_view lowerWord);
bool isCurrencyWord(std::string_view lowerWord);

// A clock time said with "oh" ("twelve oh five") is one only after one of
//   at, by, until, till, before, after, around, from, since, about, past, to
// ("Room two oh four" stays words); after "a" or "an" no clock time is read ("a quarter to five").
bool asksForTime(std::string_view lowerWord);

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
