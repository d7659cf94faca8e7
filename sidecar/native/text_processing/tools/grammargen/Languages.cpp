#include "sidecar/native/text_processing/tools/grammargen/Languages.hpp"

#include "sidecar/native/text_processing/tools/grammargen/Numbers.hpp"
#include "sidecar/native/text_processing/tools/grammargen/Spell.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace textnorm::grammargen {

namespace {

// Costs of the classify paths: a number reading beats the words it covers, a longer reading
// beats its parts, and the kinds differ slightly so that no two readings of a span tie.
constexpr float kWord = 1.0F;
constexpr float kChunkChar = 0.01F;
constexpr float kPunct = 0.05F;
constexpr float kNumber = 0.1F;
constexpr float kKindStep = 0.0001F;  // far below kChunkChar
// Readings that depend on the words around a number (GRAMMARS.md, "Context"): the number item
// of such a phrase costs less than alone, by these steps, strictly ordered so that the more
// specific reading of a span wins: any following noun < a listed noun < millions of a noun <
// a following function word (which keeps the plain reading). All far above the float noise
// of a segment's total cost and far below kPunct.
constexpr float kCue = 0.002F;
constexpr float kAgree = 0.002F;
constexpr float kAgreeListed = 0.003F;
constexpr float kOf = 0.004F;
constexpr float kFunction = 0.005F;
// A telephone number beats the cardinal of the same digits.
constexpr float kPhone = 0.001F;
// Devanagari digits read as the ASCII ones, at this cost each, above the copy of a word.
constexpr float kLocalDigit = 0.001F;
// Verbalize: digits one by one only where no whole reading exists; plural only where the
// singular does not apply.
constexpr float kFallback = 1.0F;
constexpr float kPlural = 0.5F;
// Ordinals that compose neither way are mapped whole below this.
constexpr std::int64_t kDirectOrdinals = 1000;

struct Currency {
    std::string code;
    std::vector<std::string> signs;
    std::string one, many;
    char gender = 'm';
    std::string minorOne, minorMany;  // empty: no minor unit
};

struct Unit {
    std::string written;
    std::string prefix, one, many;
};

// --- word lists of the context readings (GRAMMARS.md lists them too) ------------------------

// German: an ordinal after these words takes the weak ending -en (am dritten Mai); the words
// joining further ordinals of the same phrase (am 1. und 21. Mai).
const std::vector<std::string> kGermanDativeCues = {"am",   "Am",  "im",  "Im",  "vom", "Vom", "zum", "Zum", "beim",
                                                    "Beim", "dem", "Dem", "den", "Den", "des", "zur", "Zur"};
const std::vector<std::string> kGermanOrdinalJoins = {"und", "bis", "oder", "bzw.", "-", "–"};
// German: a four-digit number after these words is a year (neunzehnhundertneunundneunzig).
const std::vector<std::string> kGermanYearCues = {
    "Jahr",   "Jahre",  "Jahres",    "seit",    "Seit",     "bis",     "Bis",    "ab",       "Ab",
    "um",     "Um",     "anno",      "Anno",    "Sommer",   "Winter",  "Herbst", "Frühjahr", "Frühling",
    "Anfang", "Ende",   "Mitte",     "Januar",  "Februar",  "März",    "April",  "Mai",      "Juni",
    "Juli",   "August", "September", "Oktober", "November", "Dezember"};
// German feminine nouns: "1 Katze" reads "eine Katze" (any other capitalised word: "ein").
const std::vector<std::string> kGermanFeminine = {
    "Katze",    "Frau",      "Person", "Stunde",  "Minute",  "Sekunde",   "Woche",     "Nacht",      "Seite",
    "Stadt",    "Straße",    "Tasse",  "Flasche", "Tür",     "Frage",     "Antwort",   "Idee",       "Sache",
    "Zeile",    "Familie",   "Firma",  "Schule",  "Klasse",  "Tochter",   "Schwester", "Mutter",     "Freundin",
    "Kollegin", "Stimme",    "Runde",  "Ausgabe", "Folge",   "Episode",   "Staffel",   "Karte",      "Tablette",
    "Packung",  "Dose",      "Kiste",  "Scheibe", "Zwiebel", "Kartoffel", "Tomate",    "Banane",     "Prise",
    "Portion",  "Tafel",     "Kugel",  "Münze",   "Fahrt",   "Reise",     "Nummer",    "Regel",      "Sprache",
    "Lösung",   "Nachricht", "Datei",  "Version", "Zeitung", "Wohnung",   "Gruppe",    "Mannschaft", "Einheit",
    "Stelle",   "Aufgabe",   "Stufe",  "Rolle",   "Pflanze", "Blume",     "Kerze",     "Hand",       "Milliarde"};
// Spanish feminine nouns, singular and plural: "1 persona", "500 personas" read "una",
// "quinientas" (any other word starting with a letter: the masculine "un", "veintiún").
const std::vector<std::string> kSpanishFeminine = {
    "persona",  "personas",  "casa",       "casas",        "semana",    "semanas",    "hora",     "horas",
    "vez",      "veces",     "mujer",      "mujeres",      "niña",      "niñas",      "página",   "páginas",
    "cosa",     "cosas",     "ciudad",     "ciudades",     "empresa",   "empresas",   "palabra",  "palabras",
    "noche",    "noches",    "mesa",       "mesas",        "botella",   "botellas",   "calle",    "calles",
    "clase",    "clases",    "pregunta",   "preguntas",    "respuesta", "respuestas", "familia",  "familias",
    "escuela",  "escuelas",  "habitación", "habitaciones", "línea",     "líneas",     "parte",    "partes",
    "manzana",  "manzanas",  "taza",       "tazas",        "cucharada", "cucharadas", "película", "películas",
    "canción",  "canciones", "idea",       "ideas",        "opción",    "opciones",   "tonelada", "toneladas",
    "milla",    "millas",    "caja",       "cajas",        "unidad",    "unidades",   "carta",    "cartas",
    "hermana",  "hermanas",  "hija",       "hijas",        "amiga",     "amigas",     "puerta",   "puertas",
    "silla",    "sillas",    "cama",       "camas",        "cerveza",   "cervezas",   "fila",     "filas",
    "vuelta",   "vueltas",   "tarde",      "tardes",       "temporada", "temporadas", "edición",  "ediciones",
    "plaza",    "plazas",    "entrada",    "entradas",     "región",    "regiones",   "vivienda", "viviendas",
    "hectárea", "hectáreas", "especie",    "especies",     "víctima",   "víctimas",   "alumna",   "alumnas"};
// French feminine nouns, singular and plural: "1 sœur", "81 marches" read "une",
// "quatre-vingt-une" (the masculine is the plain reading).
const std::vector<std::string> kFrenchFeminine = {
    "sœur",        "sœurs",     "fille",      "filles",  "femme",    "femmes",    "personne",  "personnes",
    "fois",        "heure",     "heures",     "minute",  "minutes",  "seconde",   "secondes",  "semaine",
    "semaines",    "année",     "années",     "journée", "journées", "maison",    "maisons",   "marche",
    "marches",     "page",      "pages",      "ville",   "villes",   "chose",     "choses",    "voiture",
    "voitures",    "chambre",   "chambres",   "table",   "tables",   "place",     "places",    "pomme",
    "pommes",      "bouteille", "bouteilles", "tasse",   "tasses",   "cuillère",  "cuillères", "question",
    "questions",   "réponse",   "réponses",   "idée",    "idées",    "raison",    "raisons",   "lettre",
    "lettres",     "photo",     "photos",     "étoile",  "étoiles",  "porte",     "portes",    "fenêtre",
    "fenêtres",    "chaise",    "chaises",    "classe",  "classes",  "école",     "écoles",    "entreprise",
    "entreprises", "famille",   "familles",   "langue",  "langues",  "ligne",     "lignes",    "nuit",
    "nuits",       "partie",    "parties",    "étape",   "étapes",   "édition",   "éditions",  "tonne",
    "tonnes",      "fleur",     "fleurs",     "voix",    "salle",    "salles",    "rue",       "rues",
    "équipe",      "équipes",   "région",     "régions", "histoire", "histoires", "chanson",   "chansons",
    "carte",       "cartes",    "boîte",      "boîtes",  "victoire", "victoires", "saison",    "saisons",
    "mère",        "mères",     "amie",       "amies",   "vache",    "vaches",    "unité",     "unités"};
// Words after a number that are no noun it counts: the plain reading stays (es "21 de marzo",
// fr "1 000 000 de personnes").
const std::vector<std::string> kSpanishFunctionWords = {
    "de",    "del",   "a",     "al",    "y",     "e",    "o",  "u",      "en",  "con",  "por", "para",   "sin",
    "sobre", "entre", "hasta", "desde", "hacia", "que",  "es", "son",    "era", "eran", "fue", "fueron", "está",
    "están", "más",   "menos", "como",  "se",    "no",   "lo", "la",     "las", "el",   "los", "un",     "una",
    "mi",    "su",    "sus",   "ya",    "ni",    "pero", "si", "cuando", "ha",  "han",  "hay", "tiene",  "tienen"};
const std::vector<std::string> kFrenchFunctionWords = {
    "de",   "d'",  "du",   "des",  "et",    "ou",  "à",   "au",  "aux",  "en",    "dans", "par",
    "pour", "sur", "sans", "avec", "entre", "que", "qui", "est", "sont", "était", "plus", "moins",
    "ne",   "pas", "se",   "le",   "la",    "les", "un",  "une", "y",    "a",     "ont"};
// English word lists are written in small letters and matched in any case (In, IN, in), each
// cue and the number it governs across any white space, a line break too.
//
// English: a four-digit number after these words is a year (nineteen ninety eight, May 2025).
const std::vector<std::string> kEnglishYearCues = {
    "in",    "since", "until", "till", "during", "from",   "by",        "year",    "circa",    "january", "february",
    "march", "april", "may",   "june", "july",   "august", "september", "october", "november", "december"};
// English month names and their abbreviations (Feb., Sept.), each with the name said for it.
const std::vector<std::pair<std::string, std::string>> kEnglishMonthAbbreviations = {
    {"jan", "January"},    {"feb", "February"}, {"mar", "March"},    {"apr", "April"},
    {"jun", "June"},       {"jul", "July"},     {"aug", "August"},   {"sep", "September"},
    {"sept", "September"}, {"oct", "October"},  {"nov", "November"}, {"dec", "December"}};
// English fractions: a numerator below one of these denominators and sharing no factor with it
// reads as a fraction (3/4 three quarters, 5/16 five sixteenths, 7/12 seven twelfths). Over
// other denominators below 100 only 1 does (1/20 one twentieth): with a larger numerator they
// make a date or a score (3/20, 12/25, 37/50). From 100 on any numerator with fewer digits than
// the denominator does (3/500 three five hundredths, 2/1000 two thousandths), but for a month
// and a year (12/2024).
const std::vector<int> kEnglishDenominators = {2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 16, 32, 64};
constexpr int kEnglishWholeDenominatorDigits = 7;  // the largest denominator read: 9,999,999
// English scale words after an amount of money: $1.5 million reads one point five million dollars.
const std::vector<std::string> kEnglishScales = {"thousand", "million", "billion", "trillion"};
// The same abbreviated, right after the amount: $3M, $500K, $3.5bn, £3.5m.
const std::vector<std::pair<std::string, std::string>> kEnglishScaleAbbreviations = {
    {"K", "thousand"}, {"k", "thousand"}, {"M", "million"},  {"m", "million"},   {"mn", "million"},
    {"B", "billion"},  {"bn", "billion"}, {"T", "trillion"}, {"tn", "trillion"}, {"trn", "trillion"}};
// English: a range of numbers that a telephone number could also be (500-1000, 850-1000) is a
// range when both ends are round: from ends in 0, to in 00, unless a telephone cue comes before.
// English: a word before a score of two hundreds that names what the numbers count (Pages
// 125-200); after a maker's or a model's name the pair, or a number of three or four digits
// alone, is a model number (Boeing 737-800, Porsche 911, RTX 4090); after any other word it is a
// range or a score.
const std::vector<std::string> kEnglishModelNames = {"porsche", "ferrari", "peugeot", "model", "type",
                                                     "series",  "mk",      "rtx",     "gtx"};
// Makers of aircraft, whose models of three equal digits are said as a triple: the Boeing 777,
// triple seven.
const std::vector<std::string> kEnglishAircraftMakers = {"boeing", "airbus", "embraer", "bombardier", "cessna"};
// English: names of numbered places and codes whose numbers of three or four digits are said in
// pairs, as model numbers are: Room 1205 twelve oh five, Flight 287 two eighty seven, Error 404,
// build 1205 twelve oh five.
const std::vector<std::string> kEnglishNumberedNames = {"room",      "suite", "flight",    "gate",  "route",
                                                        "bus",       "exit",  "port",      "error", "apt.",
                                                        "apartment", "ext.",  "extension", "build"};
// The same names in the plural before a range, said in pairs too: Rooms 101-110 one oh one to one ten.
const std::vector<std::string> kEnglishNumberedPlurals = {"rooms", "suites", "flights", "gates", "routes", "exits"};
// English: the number of a house or a door, said in pairs: the house number is 1421 (fourteen
// twenty one).
const std::vector<std::string> kEnglishHouseNumberCues = {"house", "door", "street", "building"};
// English: verbs after which digits are dialled within their clause (Please call our office at
// 920-4500), each in its inflections (calls, called, calling, dialled), and nouns naming the
// number, after which at most a few words of the phrase come (My number is 920-4500, Tel:).
const std::vector<std::string> kEnglishTelephoneVerbs = {"call", "dial", "phone", "ring",
                                                         "text", "fax",  "reach", "telephone"};
const std::vector<std::string> kEnglishTelephoneNouns = {"number", "tel",  "tel.",   "telephone",
                                                         "phone",  "cell", "mobile", "fax"};
const std::vector<std::string> kEnglishTelephoneLinks = {"me", "us", "him", "her", "them",
                                                         "at", "on", "is",  "was", "now"};
constexpr int kEnglishTelephoneLinkWords = 2;  // at most this many between a noun and the number
// English: a bare 911 is the emergency number unless a plural noun after it counts (911 people).
// These plurals name the emergency service's own (911 calls, 911 dispatchers) and keep it; these
// function words end in s without being a plural noun (911 was busy).
const std::vector<std::string> kEnglishEmergencyPlurals = {
    "calls",   "callers",     "dispatchers", "operators",  "lines",     "centers",
    "centres", "systems",     "services",    "hotlines",   "numbers",   "recordings",
    "tapes",   "transcripts", "responses",   "responders", "dispatches"};
const std::vector<std::string> kEnglishIrregularPlurals = {
    "people", "men", "women", "children", "feet", "teeth", "mice", "geese", "oxen", "cattle", "police", "personnel"};
const std::vector<std::string> kEnglishEndingInS = {
    "was",    "has",     "does",      "as",      "its",     "hers",    "ours",       "yours",    "theirs",   "yes",
    "always", "perhaps", "sometimes", "besides", "whereas", "towards", "afterwards", "nowadays", "sideways", "goes"};
// Words before a number that make it a count (about 911, more than 911, at least 911).
const std::vector<std::string> kEnglishQuantifiers = {"about",   "around",  "approximately", "nearly", "almost",
                                                      "roughly", "exactly", "some",          "over",   "under",
                                                      "than",    "least",   "most"};
// English: words after which digits are read one by one, each hyphened group apart, as after a
// telephone noun also a word or two on: code 4471, the code is 4471, ISBN 978-0-306-40615-7, ZIP 90210.
const std::vector<std::string> kEnglishDigitCues = {"code",     "code:", "pin",     "pin:",     "passcode",
                                                    "isbn",     "isbn:", "isbn-10", "isbn-10:", "isbn-13",
                                                    "isbn-13:", "zip",   "zip:",    "zipcode",  "postcode"};
// The United States' postal abbreviations, before a ZIP code (Denver, CO 80203), written in capitals.
const std::vector<std::string> kEnglishStateCodes = {
    "AL", "AK", "AZ", "AR", "CA", "CO", "CT", "DE", "DC", "FL", "GA", "HI", "ID", "IL", "IN", "IA", "KS", "KY", "LA",
    "ME", "MD", "MA", "MI", "MN", "MS", "MO", "MT", "NE", "NV", "NH", "NJ", "NM", "NY", "NC", "ND", "OH", "OK", "OR",
    "PA", "RI", "SC", "SD", "TN", "TX", "UT", "VT", "VA", "WA", "WV", "WI", "WY", "PR", "GU", "VI", "AS", "MP"};
// English: articles before an amount of money or a measure used as an adjective (a $500K salary,
// the $500 fee, the 5 km run).
const std::vector<std::string> kEnglishArticles = {"a", "an"};
const std::vector<std::string> kEnglishDefiniteArticles = {"the"};
// Words after such an amount after "the" that show it is no adjective: the $500 was stolen.
const std::vector<std::string> kEnglishAmountFunctionWords = {
    "is",    "was",   "were", "are",  "will", "would", "could", "can",  "may",  "might", "must",  "should",
    "has",   "had",   "have", "did",  "does", "do",    "went",  "goes", "came", "comes", "got",   "gets",
    "and",   "or",    "but",  "of",   "for",  "to",    "in",    "on",   "at",   "by",    "from",  "with",
    "that",  "which", "who",  "it",   "he",   "she",   "they",  "we",   "i",    "you",   "per",   "each",
    "a",     "an",    "the",  "more", "less", "plus",  "minus", "back", "too",  "then",  "there", "here",
    "again", "not",   "as",   "than", "so",   "if",    "when",  "into", "off",  "out",   "up",    "down"};
const std::vector<std::string> kEnglishRangeNouns = {
    "pages",     "page",  "pp.",    "chapters", "verses", "lines",  "sections", "ages", "steps", "items",
    "questions", "years", "levels", "from",     "sizes",  "grades", "numbers",  "days", "weeks"};
// English: four digits after a year cue, or a range of them, are years (in 1066, 2010-2020)
// unless one of these words counts them (in 1050 patients, 1000-1100 years).
const std::vector<std::string> kEnglishCountNouns = {
    "years",  "days",       "hours",     "minutes", "weeks",      "months",       "people",  "patients", "children",
    "men",    "women",      "customers", "workers", "households", "participants", "samples", "trials",   "words",
    "pages",  "copies",     "units",     "homes",   "jobs",       "visitors",     "users",   "students", "employees",
    "cases",  "deaths",     "votes",     "items",   "members",    "calories",     "steps",   "miles",    "feet",
    "meters", "kilometers", "tons",      "dollars", "euros",      "pounds",       "times"};
// English: a rating n/d (d up to 10) after these words or before the second reads "n out of d".
const std::vector<std::string> kEnglishRatingCues = {"rated", "rating", "rating:", "score", "score:"};
const std::vector<std::string> kEnglishRatingNouns = {"stars", "star", "points", "point"};
// English: a money amount before these words reads as its adjective: a five dollar bill.
const std::vector<std::string> kEnglishMoneyObjects = {"bill", "bills", "note", "notes", "coin", "coins"};
// English: words before a version number (version 2.4.1, v2.4.1).
const std::vector<std::string> kEnglishVersionCues = {"version", "ver.", "release", "rev.", "revision"};
// Hindi: a four-digit number after the first words or before the second is a year (उन्नीस सौ निन्यानबे).
const std::vector<std::string> kHindiYearCuesBefore = {"सन्", "सन", "वर्ष", "साल", "ईसवी"};
const std::vector<std::string> kHindiYearCuesAfter = {"में", "तक", "ई.", "ईस्वी"};
// Chinese measure words (and the digit-written 百, 千, 万, 亿): 2 before them reads 两 (两个, 两万).
const std::vector<std::string> kChineseMeasureWords = {
    "个",   "位", "名", "次", "本", "张", "只", "件", "条", "天",   "年", "岁",   "元",   "块", "角", "点", "分",
    "小时", "周", "种", "家", "辆", "台", "杯", "瓶", "碗", "双",   "对", "层",   "份",   "口", "头", "支", "把",
    "套",   "间", "座", "部", "趟", "遍", "倍", "人", "斤", "公里", "米", "公斤", "千克", "百", "千", "万", "亿"};

struct LanguageTraits {
    std::string code;
    bool spaced = true;       // words and number parts separated by spaces
    std::vector<int> widths;  // cardinal group scheme
    std::vector<std::string> groupSeps;
    std::string decimalSep;
    std::map<char, std::string> cardinalSets;  // 'n' numbering, 'm', 'f'
    std::map<char, std::string> ordinalSets;   // 'm', 'f'
    std::string yearSet;                       // empty: cardinal
    std::string point;                         // empty: from ICU
    std::string moneyAnd;
    std::vector<Currency> currencies;
    std::vector<Unit> units;
    char unitGender = 'n';
    bool zeroIsSingular = false;
};

const std::vector<std::string> kUnitsWritten = {"km", "m", "cm", "mm", "kg", "g", "l", "ml", "°C", "%", "km/h"};

std::vector<Unit> units(const std::vector<std::vector<std::string>>& rows) {
    std::vector<Unit> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        out.push_back({kUnitsWritten[i], row[0], row[1], row.size() > 2 ? row[2] : row[1]});
    }
    return out;
}

LanguageTraits traitsFor(std::string_view code) {
    LanguageTraits s;
    s.code = std::string(code);
    const std::vector<std::string> usd = {"$", "USD"}, eur = {"€", "EUR"}, gbp = {"£", "GBP"}, jpy = {"¥", "JPY"},
                                   inr = {"₹", "INR"};
    if (code == "en") {
        s.widths = {3, 3, 3, 3};
        s.groupSeps = {","};
        s.decimalSep = ".";
        s.cardinalSets = {{'n', ""}};
        s.ordinalSets = {{'m', "%spellout-ordinal"}};
        s.yearSet = "%spellout-numbering-year";
        s.moneyAnd = " and ";
        s.currencies = {{"USD", usd, "dollar", "dollars", 'n', "cent", "cents"},
                        {"EUR", eur, "euro", "euros", 'n', "cent", "cents"},
                        {"GBP", gbp, "pound", "pounds", 'n', "penny", "pence"},
                        {"JPY", jpy, "yen", "yen", 'n', "", ""},
                        {"INR", inr, "rupee", "rupees", 'n', "paisa", "paise"}};
        s.units = units({{"", "kilometer", "kilometers"},
                         {"", "meter", "meters"},
                         {"", "centimeter", "centimeters"},
                         {"", "millimeter", "millimeters"},
                         {"", "kilogram", "kilograms"},
                         {"", "gram", "grams"},
                         {"", "liter", "liters"},
                         {"", "milliliter", "milliliters"},
                         {"", "degree Celsius", "degrees Celsius"},
                         {"", "percent"},
                         {"", "kilometer per hour", "kilometers per hour"}});
        // Fahrenheit, and degrees of no scale (an angle, or a temperature whose scale is understood).
        s.units.push_back({"°F", "", "degree Fahrenheit", "degrees Fahrenheit"});
        s.units.push_back({"°", "", "degree", "degrees"});
    } else if (code == "de") {
        s.widths = {3, 3, 3, 3};
        s.groupSeps = {"."};
        s.decimalSep = ",";
        s.cardinalSets = {{'n', ""}, {'m', "%spellout-cardinal-masculine"}, {'f', "%spellout-cardinal-feminine"}};
        // 'n': the weak ending after a dative cue (am dritten Mai).
        s.ordinalSets = {{'m', "%spellout-ordinal"}, {'n', "%spellout-ordinal-n"}};
        s.yearSet = "%spellout-numbering-year";
        s.moneyAnd = " und ";
        s.currencies = {{"USD", usd, "Dollar", "Dollar", 'm', "Cent", "Cent"},
                        {"EUR", eur, "Euro", "Euro", 'm', "Cent", "Cent"},
                        {"GBP", gbp, "Pfund", "Pfund", 'm', "Penny", "Pence"},
                        {"JPY", jpy, "Yen", "Yen", 'm', "", ""},
                        {"INR", inr, "Rupie", "Rupien", 'f', "Paisa", "Paise"}};
        s.units = units({{"", "Kilometer"},
                         {"", "Meter"},
                         {"", "Zentimeter"},
                         {"", "Millimeter"},
                         {"", "Kilogramm"},
                         {"", "Gramm"},
                         {"", "Liter"},
                         {"", "Milliliter"},
                         {"", "Grad Celsius"},
                         {"", "Prozent"},
                         {"", "Kilometer pro Stunde"}});
        s.unitGender = 'm';
    } else if (code == "es") {
        s.widths = {3, 3, 3};  // a thousand millions reads differently
        s.groupSeps = {"."};
        s.decimalSep = ",";
        s.cardinalSets = {{'n', ""}, {'m', "%spellout-cardinal-masculine"}, {'f', "%spellout-cardinal-feminine"}};
        s.ordinalSets = {{'m', "%spellout-ordinal-masculine"}, {'f', "%spellout-ordinal-feminine"}};
        s.yearSet = "%spellout-numbering-year";
        s.moneyAnd = " con ";
        s.currencies = {{"USD", usd, "dólar", "dólares", 'm', "centavo", "centavos"},
                        {"EUR", eur, "euro", "euros", 'm', "céntimo", "céntimos"},
                        {"GBP", gbp, "libra", "libras", 'f', "penique", "peniques"},
                        {"JPY", jpy, "yen", "yenes", 'm', "", ""},
                        {"INR", inr, "rupia", "rupias", 'f', "paisa", "paisas"}};
        s.units = units({{"", "kilómetro", "kilómetros"},
                         {"", "metro", "metros"},
                         {"", "centímetro", "centímetros"},
                         {"", "milímetro", "milímetros"},
                         {"", "kilogramo", "kilogramos"},
                         {"", "gramo", "gramos"},
                         {"", "litro", "litros"},
                         {"", "mililitro", "mililitros"},
                         {"", "grado Celsius", "grados Celsius"},
                         {"", "por ciento"},
                         {"", "kilómetro por hora", "kilómetros por hora"}});
        s.unitGender = 'm';
    } else if (code == "fr") {
        s.widths = {3, 3, 3, 3};
        s.groupSeps = {" ", "\u00A0", "\u202F", "."};
        s.decimalSep = ",";
        s.cardinalSets = {{'n', ""}, {'m', "%spellout-cardinal-masculine"}, {'f', "%spellout-cardinal-feminine"}};
        s.ordinalSets = {{'m', "%spellout-ordinal-masculine"}, {'f', "%spellout-ordinal-feminine"}};
        s.yearSet = "%spellout-numbering-year";
        s.moneyAnd = " et ";
        s.currencies = {{"USD", usd, "dollar", "dollars", 'm', "cent", "cents"},
                        {"EUR", eur, "euro", "euros", 'm', "centime", "centimes"},
                        {"GBP", gbp, "livre", "livres", 'f', "penny", "pence"},
                        {"JPY", jpy, "yen", "yens", 'm', "", ""},
                        {"INR", inr, "roupie", "roupies", 'f', "paisa", "paisas"}};
        s.units = units({{"", "kilomètre", "kilomètres"},
                         {"", "mètre", "mètres"},
                         {"", "centimètre", "centimètres"},
                         {"", "millimètre", "millimètres"},
                         {"", "kilogramme", "kilogrammes"},
                         {"", "gramme", "grammes"},
                         {"", "litre", "litres"},
                         {"", "millilitre", "millilitres"},
                         {"", "degré Celsius", "degrés Celsius"},
                         {"", "pour cent"},
                         {"", "kilomètre par heure", "kilomètres par heure"}});
        s.unitGender = 'm';
        s.zeroIsSingular = true;
    } else if (code == "hi") {
        s.widths = {3, 2, 2, 2};
        s.groupSeps = {","};
        s.decimalSep = ".";
        s.cardinalSets = {{'n', ""}};
        s.ordinalSets = {{'m', "%spellout-ordinal-masculine"}, {'f', "%spellout-ordinal-feminine"}};
        s.moneyAnd = " और ";
        s.currencies = {{"USD", usd, "डॉलर", "डॉलर", 'n', "सेंट", "सेंट"},
                        {"EUR", eur, "यूरो", "यूरो", 'n', "सेंट", "सेंट"},
                        {"GBP", gbp, "पाउंड", "पाउंड", 'n', "पेंस", "पेंस"},
                        {"JPY", jpy, "येन", "येन", 'n', "", ""},
                        {"INR", inr, "रुपया", "रुपये", 'n', "पैसा", "पैसे"}};
        s.units = units({{"", "किलोमीटर"},
                         {"", "मीटर"},
                         {"", "सेंटीमीटर"},
                         {"", "मिलीमीटर"},
                         {"", "किलोग्राम"},
                         {"", "ग्राम"},
                         {"", "लीटर"},
                         {"", "मिलीलीटर"},
                         {"", "डिग्री सेल्सियस"},
                         {"", "प्रतिशत"},
                         {"", "किलोमीटर प्रति घंटा"}});
    } else if (code == "ja" || code == "zh") {
        const bool ja = code == "ja";
        s.spaced = false;
        s.widths = {4, 4, 4};
        s.groupSeps = {","};
        s.decimalSep = ".";
        s.cardinalSets = {{'n', ""}};
        s.ordinalSets = {{'m', "%spellout-ordinal"}};
        s.yearSet = ja ? "" : "%spellout-numbering-year";
        s.point = ja ? "点" : "";
        if (ja) {
            s.currencies = {{"USD", usd, "ドル", "ドル", 'n', "", ""},
                            {"EUR", eur, "ユーロ", "ユーロ", 'n', "", ""},
                            {"GBP", gbp, "ポンド", "ポンド", 'n', "", ""},
                            {"JPY", jpy, "円", "円", 'n', "", ""},
                            {"INR", inr, "ルピー", "ルピー", 'n', "", ""}};
            s.units = units({{"", "キロメートル"},
                             {"", "メートル"},
                             {"", "センチメートル"},
                             {"", "ミリメートル"},
                             {"", "キログラム"},
                             {"", "グラム"},
                             {"", "リットル"},
                             {"", "ミリリットル"},
                             {"摂氏", "度"},
                             {"", "パーセント"},
                             {"時速", "キロメートル"}});
        } else {
            s.currencies = {{"USD", usd, "美元", "美元", 'n', "", ""},
                            {"EUR", eur, "欧元", "欧元", 'n', "", ""},
                            {"GBP", gbp, "英镑", "英镑", 'n', "", ""},
                            {"JPY", {"JPY"}, "日元", "日元", 'n', "", ""},
                            {"CNY", {"¥", "CNY", "RMB"}, "元", "元", 'n', "", ""},
                            {"INR", inr, "卢比", "卢比", 'n', "", ""}};
            s.units = units({{"", "公里"},
                             {"", "米"},
                             {"", "厘米"},
                             {"", "毫米"},
                             {"", "公斤"},
                             {"", "克"},
                             {"", "升"},
                             {"", "毫升"},
                             {"摄氏", "度"},
                             {"百分之", ""},
                             {"每小时", "公里"}});
        }
    } else {
        throw std::invalid_argument("no grammars for " + std::string(code));
    }
    return s;
}

// --- shared pieces -------------------------------------------------------------------------

Fst digit() { return byteRange('0', '9'); }

// Character classes as minimal byte automata (one start, one end): a star or a concatenation
// after them then adds few arcs, where the plain union of byte sequences would copy its fan-out
// of first bytes onto every end.
Fst charClassOf(const std::vector<char32_t>& chars) { return compacted(anyCharOf(chars)); }
Fst charClassOutside(const std::vector<char32_t>& chars) { return compacted(utf8CharOutside(chars)); }

Fst anyOf(const std::vector<std::string>& texts) {
    std::vector<std::pair<Fst, float>> forms;
    for (const auto& text : texts) forms.emplace_back(accept(text), 0.0F);
    return weightedUnion(std::move(forms));
}

Fst unionOf(std::vector<Fst> parts) {
    std::vector<std::pair<Fst, float>> forms;
    for (auto& part : parts) forms.emplace_back(std::move(part), 0.0F);
    return weightedUnion(std::move(forms));
}

// The words in any mix of capitals and small letters (call, Call, CALL), each as written.
Fst anyCase(const std::vector<std::string>& words) {
    std::vector<Fst> forms;
    for (const auto& word : words) {
        std::vector<Fst> chars;
        for (const char c : word) {
            const bool small = c >= 'a' && c <= 'z', capital = c >= 'A' && c <= 'Z';
            if (!small && !capital) {
                chars.push_back(accept(std::string(1, c)));
                continue;
            }
            const char lower = small ? c : static_cast<char>(c - 'A' + 'a');
            chars.push_back(anyOf({std::string(1, lower), std::string(1, static_cast<char>(lower - 'a' + 'A'))}));
        }
        forms.push_back(concat(std::move(chars)));
    }
    return compacted(unionOf(std::move(forms)));
}

Fst weighted(Fst fst, float cost) {
    std::vector<std::pair<Fst, float>> forms;
    forms.emplace_back(std::move(fst), cost);
    return weightedUnion(std::move(forms));
}

// Classify: `name: "value" ` and `kind { fields preserve_order: true }`.
Fst field(std::string_view name, Fst value) {
    return concat({insert(std::string(name) + ": \""), std::move(value), insert("\" ")});
}
Fst block(std::string_view kind, Fst fields) {
    return concat({insert(std::string(kind) + " { "), std::move(fields), insert("preserve_order: true }")});
}
// Verbalize: reads what field and block write, as the driver serialises it.
Fst readField(std::string_view name, Fst value) { return candidateText(name, std::move(value)); }
Fst readBlock(std::string_view kind, Fst fields) {
    return candidateBlock(kind, concat({std::move(fields), remove(accept("preserve_order: true "))}));
}

// Written forms of the numbers first..last (and, when `padded`, the two-digit forms 01..09)
// mapped to their plain digits.
Fst smallNumber(int first, int last, bool padded) {
    std::vector<StringMapEntry> entries;
    for (int n = first; n <= last; ++n) {
        entries.push_back({std::to_string(n), std::to_string(n)});
        if (padded && n < 10) entries.push_back({"0" + std::to_string(n), std::to_string(n)});
    }
    return stringMap(entries);
}

// Digit strings from a list of words for each number first..last.
Fst wordMap(const std::function<std::string(int)>& words, int first, int last, std::string_view prefix = "") {
    std::vector<StringMapEntry> entries;
    for (int n = first; n <= last; ++n) entries.push_back({std::string(prefix) + std::to_string(n), words(n)});
    return stringMap(entries);
}

struct Builder {
    LanguageTraits traits;
    std::map<char, Speller> cardinal;
    std::map<char, Speller> ordinal;
    std::optional<Speller> year;
    std::vector<std::string> digitWords;
    std::string minus, point, sep;
    std::map<char, Fst> readers;
    std::optional<Fst> smallNumbers;  // en: smallReader's, built once

    explicit Builder(std::string_view code) : traits(traitsFor(code)) {
        for (const auto& [g, set] : traits.cardinalSets) cardinal.emplace(g, Speller(traits.code, set));
        for (const auto& [g, set] : traits.ordinalSets) ordinal.emplace(g, Speller(traits.code, set));
        if (!traits.yearSet.empty()) year.emplace(traits.code, traits.yearSet);
        const auto& n = cardinal.at('n');
        for (int d = 0; d <= 9; ++d) digitWords.push_back(n(d));
        const std::string five = n(5);
        const std::string minusFive = n(-5);
        minus = minusFive.substr(0, minusFive.size() - five.size());
        const std::string one = n(1);
        const std::string oneAndHalf = n.decimal(1.5);
        point = traits.point.empty() ? oneAndHalf.substr(one.size(), oneAndHalf.size() - one.size() - five.size())
                                     : traits.point;
        sep = traits.spaced ? " " : "";
    }

    const Speller& card(char g) const {
        const auto found = cardinal.find(g);
        return found == cardinal.end() ? cardinal.at('n') : found->second;
    }
    const Speller& ord(char g) const {
        const auto found = ordinal.find(g);
        return found == ordinal.end() ? ordinal.at('m') : found->second;
    }
    GroupScheme scheme() const { return {traits.widths}; }

    const Fst& reader(char g) {
        const char key = cardinal.count(g) ? g : 'n';
        auto found = readers.find(key);
        if (found == readers.end()) found = readers.emplace(key, cardinalReader(card(key), scheme())).first;
        return found->second;
    }
    Fst digits() const { return digitReader(digitWords, sep); }
    // An integer in words: whole where the reader knows it, else digit by digit.
    Fst integer(char g) {
        std::vector<std::pair<Fst, float>> forms;
        forms.emplace_back(reader(g), 0.0F);
        forms.emplace_back(digits(), kFallback);
        return weightedUnion(std::move(forms));
    }
    // How the ordinals compose: as the cardinal groups, as a fixed word before the cardinal
    // (ja, zh), or, failing both, by a direct map below kDirectOrdinals.
    enum class OrdinalForm { composed, prefixed, direct };
    mutable std::map<char, OrdinalForm> ordinalForms;
    OrdinalForm ordinalForm(char g) const {
        if (const auto found = ordinalForms.find(g); found != ordinalForms.end()) return found->second;
        return ordinalForms[g] = findOrdinalForm(g);
    }
    OrdinalForm findOrdinalForm(char g) const {
        const auto& o = ord(g);
        if (composesAsOrdinal(o, cardinal.at('n'), scheme())) return OrdinalForm::composed;
        const std::string head =
            o(1).size() > card('n')(1).size() ? o(1).substr(0, o(1).size() - card('n')(1).size()) : "";
        bool prefixed = !head.empty();
        for (std::int64_t n = 1; prefixed && n < 100000; n += 7) prefixed = o(n) == head + card('n')(n);
        return prefixed ? OrdinalForm::prefixed : OrdinalForm::direct;
    }
    std::int64_t ordinalLimit() const {
        std::int64_t limit = scheme().limit();
        for (const auto& [g, set] : ordinal) {
            if (ordinalForm(g) == OrdinalForm::direct) limit = kDirectOrdinals;
        }
        return limit;
    }
    Fst ordinalReader(char g) {
        const auto& o = ord(g);
        std::vector<std::pair<Fst, float>> forms;
        switch (ordinalForm(g)) {
            case OrdinalForm::composed:
                forms.emplace_back(*composedOrdinalReader(o, cardinal.at('n'), scheme()), 0.0F);
                break;
            case OrdinalForm::prefixed: {
                const std::string head = o(1).substr(0, o(1).size() - card('n')(1).size());
                forms.emplace_back(concat({insert(head), reader('n')}), 0.0F);
                break;
            }
            case OrdinalForm::direct: forms.emplace_back(directReader(o, 1, kDirectOrdinals - 1), 0.0F); break;
        }
        forms.emplace_back(digits(), kFallback);
        return weightedUnion(std::move(forms));
    }

    // --- classify --------------------------------------------------------------------------

    Fst integerDigits() const {
        std::vector<Fst> forms{plus(digit())};
        const Fst lead = unionOf({digit(), concat({digit(), digit()}), concat({digit(), digit(), digit()})});
        for (const auto& groupSep : traits.groupSeps) {
            forms.push_back(concat({lead, plus(concat({remove(accept(groupSep)), digit(), digit(), digit()}))}));
        }
        if (traits.code == "hi") {
            // Lakh and crore: the last group of three, the ones before it of two (15,00,000).
            const Fst sep = remove(accept(","));
            forms.push_back(concat({unionOf({digit(), concat({digit(), digit()})}),
                                    plus(concat({sep, digit(), digit()})), sep, digit(), digit(), digit()}));
        }
        return unionOf(std::move(forms));
    }
    // Integers whose reading ends in a scale that takes "de" before a noun (millions and above):
    // the last six digits zero.
    Fst millionsDigits() const {
        const int leadDigits = traits.code == "es" ? 3 : 6;
        std::vector<Fst> lead{byteRange('1', '9')};
        std::vector<Fst> forms;
        for (int more = 0; more < leadDigits; ++more) {
            forms.push_back(concat({concat(lead), accept("000000")}));
            lead.push_back(digit());
        }
        const Fst leadGroup = unionOf({byteRange('1', '9'), concat({byteRange('1', '9'), digit()}),
                                       concat({byteRange('1', '9'), digit(), digit()})});
        for (const auto& groupSep : traits.groupSeps) {
            const Fst sep = remove(accept(groupSep));
            const Fst zeros = concat({sep, accept("000"), sep, accept("000")});
            forms.push_back(concat({leadGroup, zeros}));
            if (leadDigits > 3) forms.push_back(concat({leadGroup, sep, digit(), digit(), digit(), zeros}));
        }
        return unionOf(std::move(forms));
    }
    Fst sign() const { return optional(field("negative", cross(anyOf({"-", "−"}), "true"))); }
    Fst integerField() const { return field("integer", integerDigits()); }
    Fst fractionField() const { return concat({remove(accept(traits.decimalSep)), field("fraction", plus(digit()))}); }
    // Between a number and its unit or currency: a space, also a no-break one.
    Fst space() const { return optional(remove(anyOf({" ", "\u00A0", "\u202F"}))); }

    Fst classifyCardinal() const { return block("cardinal", concat({sign(), integerField()})); }
    Fst classifyDecimal() const { return block("decimal", concat({sign(), integerField(), fractionField()})); }

    Fst classifyOrdinal() const {
        const Fst number = concat({byteRange('1', '9'), star(digit())});
        const auto plain = [&](std::vector<std::string> marks, bool feminine) {
            std::vector<Fst> fields{field("integer", number), remove(anyOf(marks))};
            if (feminine) fields.push_back(insert("feminine: \"true\" "));
            return block("ordinal", concat(std::move(fields)));
        };
        const std::string& c = traits.code;
        if (c == "en") {
            const Fst notOne = unionOf({byteRange('0', '0'), byteRange('2', '9')});
            const auto ending = [&](char last, std::string_view mark) {
                return concat(
                    {optional(concat({star(digit()), notOne})), accept(std::string(1, last)), remove(accept(mark))});
            };
            const Fst teen = concat({star(digit()), accept("1"), byteRange('1', '3'), remove(accept("th"))});
            const Fst other =
                concat({star(digit()), unionOf({byteRange('0', '0'), byteRange('4', '9')}), remove(accept("th"))});
            const Fst forms = unionOf({ending('1', "st"), ending('2', "nd"), ending('3', "rd"), teen, other});
            // No leading zero: the first digit is 1-9 (the forms above accept a leading zero too,
            // which the reader then spells digit by digit).
            return block("ordinal", field("integer", forms));
        }
        if (c == "de") return plain({"."}, false);
        if (c == "es")
            return unionOf({plain({"º", "°", ".º", ".°", "o", ".o"}, false), plain({"ª", ".ª", "a", ".a"}, true)});
        if (c == "fr") return unionOf({plain({"e", "ème", "er"}, false), plain({"re", "ère"}, true)});
        if (c == "hi") {
            return unionOf({plain({"वाँ", "वां", "ला", "रा", "था", "ठा"}, false),
                            plain({"वीं", "वी", "ली", "री", "थी", "ठी"}, true)});
        }
        return block("ordinal", concat({remove(accept("第")), field("integer", number)}));
    }

    Fst amount(bool withFraction, const std::string& code) const {
        std::vector<Fst> parts{integerField(), insert("currency: \"" + code + "\" ")};
        if (withFraction) {
            parts.push_back(
                optional(concat({remove(accept(traits.decimalSep)), field("fraction", concat({digit(), digit()})),
                                 insert("minor: \"" + code + "\" ")})));
        }
        return concat(std::move(parts));
    }

    Fst classifyMoney() const {
        std::vector<Fst> forms;
        for (const auto& currency : traits.currencies) {
            const bool fraction = !traits.spaced || !currency.minorOne.empty();
            const Fst signs = remove(anyOf(currency.signs));
            // English writes a loss with its minus before the sign: -$300.
            const Fst negative = traits.code == "en" ? sign() : accept("");
            forms.push_back(block("money", concat({negative, signs, space(), amount(fraction, currency.code)})));
            forms.push_back(block("money", concat({amount(fraction, currency.code), space(), signs})));
        }
        return unionOf(std::move(forms));
    }

    // Whether a unit is said before its number (ja, zh: 摂氏二十度): the measure then names its
    // unit before the number too. Elsewhere the unit is named once, after the number it follows,
    // so that a search does not write a guess of every unit before the number's first digit.
    bool unitsPrefixed() const {
        return std::any_of(traits.units.begin(), traits.units.end(), [](const Unit& u) { return !u.prefix.empty(); });
    }
    Fst classifyMeasure() const {
        if (!unitsPrefixed()) {
            std::vector<StringMapEntry> units;
            for (const auto& unit : traits.units) units.push_back({unit.written, unit.written});
            return block("measure", concat({sign(), integerField(), optional(fractionField()), space(),
                                            field("units", stringMap(units))}));
        }
        std::vector<Fst> forms;
        for (const auto& unit : traits.units) {
            const std::string tag = "\"" + unit.written + "\" ";
            forms.push_back(
                block("measure", concat({insert("unit: " + tag), sign(), integerField(), optional(fractionField()),
                                         space(), remove(accept(unit.written)), insert("units: " + tag)})));
        }
        return unionOf(std::move(forms));
    }

    Fst classifyTime() const {
        std::vector<Fst> parts{field("hours", smallNumber(0, 23, true)), remove(accept(":")),
                               field("minutes", concat({byteRange('0', '5'), digit()}))};
        if (traits.code == "en") {
            const Fst suffix =
                stringMap({{"am", "am"}, {"pm", "pm"}, {"a.m.", "am"}, {"p.m.", "pm"}, {"AM", "am"}, {"PM", "pm"}});
            const Fst seconds = concat({remove(accept(":")), field("seconds", concat({byteRange('0', '5'), digit()}))});
            const Fst hoursOnly = concat({field("hours", smallNumber(1, 12, false)), field("minutes", insert("00")),
                                          space(), field("suffix", suffix)});
            return unionOf(
                {block("time", concat({parts[0], parts[1], parts[2],
                                       unionOf({optional(concat({space(), field("suffix", suffix)})), seconds})})),
                 block("time", hoursOnly)});
        }
        // German and Hindi write the word the reading says anyway.
        if (traits.code == "de") parts.push_back(optional(remove(accept(" Uhr"))));
        if (traits.code == "hi") parts.push_back(optional(remove(accept(" बजे"))));
        if (traits.code == "fr") {
            // French also writes 14h30 and 14h.
            const Fst frenchStyle = concat(
                {field("hours", smallNumber(0, 23, true)), remove(accept("h")),
                 unionOf({field("minutes", concat({byteRange('0', '5'), digit()})), field("minutes", insert("00"))})});
            return unionOf({block("time", concat(std::move(parts))), block("time", frenchStyle)});
        }
        return block("time", concat(std::move(parts)));
    }

    Fst classifyDate() const {
        const Fst day = field("day", smallNumber(1, 31, true));
        const Fst month = field("month", smallNumber(1, 12, true));
        const Fst year = field("year", concat({byteRange('1', '2'), digit(), digit(), digit()}));
        const auto cut = [](std::string_view s) { return remove(accept(s)); };
        const std::string& c = traits.code;
        if (c == "en") {
            // Only days the month has: February 29 only in a leap year (2024-02-29, not 2023-02-29
            // or 2024-02-30), which stay as written, as month 13 does.
            // One map of the written pairs, so that a digit opens one path rather than one a month.
            const auto written = [](int v) {
                std::vector<std::string> forms{std::to_string(v)};
                if (v < 10) forms.push_back("0" + std::to_string(v));
                return forms;
            };
            const auto pairs = [&](std::string_view mark, bool leap) {
                std::vector<StringMapEntry> entries;
                for (int m = leap ? 2 : 1; m <= (leap ? 2 : 12); ++m) {
                    const int days = m == 2 ? 28 : (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31;
                    for (int d = leap ? 29 : 1; d <= (leap ? 29 : days); ++d)
                        for (const std::string& month : written(m))
                            for (const std::string& day : written(d))
                                entries.push_back(
                                    {month + std::string(mark) + day,
                                     "month: \"" + std::to_string(m) + "\" day: \"" + std::to_string(d) + "\" "});
                }
                return compacted(stringMap(entries));
            };
            const auto monthDay = [&](std::string_view mark) { return pairs(mark, false); };
            const auto leapDay = [&](std::string_view mark) { return pairs(mark, true); };
            const Fst even = anyOf({"0", "2", "4", "6", "8"});
            const Fst odd = anyOf({"1", "3", "5", "7", "9"});
            const Fst leapYear =
                field("year", unionOf({concat({byteRange('1', '2'), digit(),
                                               unionOf({concat({even, anyOf({"4", "8"})}),
                                                        concat({anyOf({"2", "4", "6", "8"}), accept("0")}),
                                                        concat({odd, anyOf({"2", "6"})})})}),
                                       concat({anyOf({"12", "16", "20", "24", "28"}), accept("00")})}));
            // ISO year-month-day (2024-03-15) is said month first as well: its block leaves the
            // field order open, and the driver hands verbalize every order, the spoken one among them.
            const auto iso = [&](const Fst& y, const Fst& md) {
                return concat({insert("date { "), y, cut("-"), md, insert("}")});
            };
            return unionOf({block("date", concat({monthDay("/"), cut("/"), year})),
                            block("date", concat({leapDay("/"), cut("/"), leapYear})),
                            block("date", concat({monthDay("-"), cut("-"), year})),
                            block("date", concat({leapDay("-"), cut("-"), leapYear})), iso(year, monthDay("-")),
                            iso(leapYear, leapDay("-"))});
        }
        if (c == "de") return block("date", concat({day, cut("."), month, cut("."), year}));
        if (c == "ja" || c == "zh") {
            return unionOf({block("date", concat({year, cut("/"), month, cut("/"), day})),
                            block("date", concat({year, cut("-"), month, cut("-"), day}))});
        }
        return block("date", concat({day, cut("/"), month, cut("/"), year}));
    }

    // en: a fraction of a listed denominator in lowest terms, as the fields `numerator: "3"
    // denominator: "4" `: the fraction after a whole number (2 3/4), and each of the vulgar
    // fraction characters (½, ¾).
    static Fst fractionParts() {
        std::vector<StringMapEntry> entries;
        for (const int d : kEnglishDenominators) {
            for (int n = 1; n < d; ++n) {
                if (std::gcd(n, d) != 1) continue;
                const std::string numerator = std::to_string(n);
                const std::string denominator = std::to_string(d);
                entries.push_back({numerator + "/" + denominator,
                                   "numerator: \"" + numerator + "\" denominator: \"" + denominator + "\" "});
            }
        }
        return compacted(stringMap(entries));
    }
    static Fst vulgarFractions() {
        const std::vector<std::tuple<std::string, int, int>> characters = {
            {"½", 1, 2}, {"⅓", 1, 3}, {"⅔", 2, 3}, {"¼", 1, 4}, {"¾", 3, 4}, {"⅕", 1, 5},
            {"⅖", 2, 5}, {"⅗", 3, 5}, {"⅘", 4, 5}, {"⅙", 1, 6}, {"⅚", 5, 6}, {"⅐", 1, 7},
            {"⅛", 1, 8}, {"⅜", 3, 8}, {"⅝", 5, 8}, {"⅞", 7, 8}, {"⅑", 1, 9}, {"⅒", 1, 10}};
        std::vector<StringMapEntry> entries;
        for (const auto& [written, n, d] : characters) {
            entries.push_back(
                {written, "numerator: \"" + std::to_string(n) + "\" denominator: \"" + std::to_string(d) + "\" "});
        }
        return stringMap(entries);
    }
    // Any fraction read alone: of a listed denominator; 1 over any other below 100; from 100 on,
    // any numerator with fewer digits than the denominator, but a month and a year (12/2024).
    Fst wholeFractionParts() const {
        std::vector<StringMapEntry> ones;
        for (int d = 11; d < 100; ++d) {
            if (std::find(kEnglishDenominators.begin(), kEnglishDenominators.end(), d) != kEnglishDenominators.end())
                continue;
            ones.push_back({"1/" + std::to_string(d), "numerator: \"1\" denominator: \"" + std::to_string(d) + "\" "});
        }
        std::vector<Fst> forms{fractionParts(), compacted(stringMap(ones)), vulgarFractions()};
        const Fst lead = byteRange('1', '9');
        const auto number = [&](int length) { return concat({lead, digitRun(length - 1)}); };
        const auto fraction = [&](const Fst& numerator, const Fst& denominator) {
            return concat({field("numerator", numerator), remove(accept("/")), field("denominator", denominator)});
        };
        std::vector<std::string> months, otherHeads;
        for (int m = 1; m <= 12; ++m) months.push_back(std::to_string(m));
        for (int head = 10; head <= 99; ++head)
            if (head != 19 && head != 20) otherHeads.push_back(std::to_string(head));
        for (int length = 3; length <= kEnglishWholeDenominatorDigits; ++length) {
            std::vector<Fst> numerators;
            for (int n = 1; n < length; ++n) numerators.push_back(number(n));
            if (length != 4) {
                forms.push_back(fraction(unionOf(std::move(numerators)), number(length)));
                continue;
            }
            // Four digits: 1 to 12 over 1900 to 2099 is a month and a year.
            const Fst month = anyOf(months);
            const Fst notMonth = except(unionOf(std::move(numerators)), month);
            forms.push_back(fraction(notMonth, number(4)));
            forms.push_back(fraction(month, concat({anyOf(otherHeads), digitRun(2)})));
        }
        return unionOf(std::move(forms));
    }
    Fst classifyFraction() const { return block("fraction", compacted(wholeFractionParts())); }
    // en: 0 to 999 written without a leading zero: the whole number before a fraction, either side
    // of a score. Their reader is far smaller than the whole cardinal one.
    static Fst belowThousand() {
        const Fst digit = byteRange('0', '9');
        return unionOf({accept("0"), concat({byteRange('1', '9'), optional(concat({digit, optional(digit)}))})});
    }

    // en: two numbers below 1,000 joined by a hyphen or an en dash, a score or a range: 3-2 reads
    // three to two, 9-5 nine to five.
    Fst classifyRange() const {
        return block("range",
                     concat({field("from", belowThousand()), remove(anyOf({"-", "–"})), field("to", belowThousand())}));
    }

    Fst digitRun(int count) const {
        std::vector<Fst> parts;
        for (int i = 0; i < count; ++i) parts.push_back(digit());
        return concat(std::move(parts));
    }
    // en: North American telephone numbers, their groups kept apart by one space in the field:
    // 555-1234, 555-123-4567, 555.123.4567, 1-800-555-1234.
    Fst classifyEnglishTelephone() const {
        const auto groups = [&](std::string_view mark) {
            const Fst sep = cross(accept(mark), " ");
            return concat({digitRun(3), sep, digitRun(3), sep, digitRun(4)});
        };
        const Fst local = concat({digitRun(3), cross(accept("-"), " "), digitRun(4)});
        const Fst tollFree = concat({accept("1"), cross(accept("-"), " "), groups("-")});
        return block("telephone", field("digits", unionOf({local, groups("-"), groups("."), tollFree})));
    }
    // en: digits in groups joined by hyphens, at least `groups` of them, read one by one with each
    // group apart as a telephone number is: an ISBN, a date no calendar has (2023-02-29), also
    // written with slashes (2/29/2023).
    Fst classifyDigitGroups(int groups) const {
        const Fst run = plus(digit());
        const Fst next = concat({cross(accept("-"), " "), run});
        std::vector<Fst> parts{run};
        for (int k = 1; k < groups; ++k) parts.push_back(next);
        parts.push_back(star(next));
        const Fst slash = cross(accept("/"), " ");
        const Fst dayOrMonth = unionOf({digit(), digitRun(2)});
        const Fst slashedDate = concat({dayOrMonth, slash, dayOrMonth, slash, digitRun(4)});
        return block("telephone", field("digits", unionOf({concat(std::move(parts)), slashedDate})));
    }
    // en: the area code in brackets before the rest, across white space: (555) 123-4567.
    Fst classifyBracketedTelephone(const Fst& plainSpace) const {
        return block("telephone", field("digits", concat({remove(accept("(")), digitRun(3), remove(accept(")")),
                                                          cross(plus(plainSpace), " "), digitRun(3),
                                                          cross(accept("-"), " "), digitRun(4)})));
    }

    // en: a scale word in any case (million, Million, MILLION), written in small letters.
    static Fst englishScaleWord() {
        std::vector<Fst> forms;
        for (const auto& scale : kEnglishScales) forms.push_back(cross(anyCase({scale}), scale));
        return unionOf(std::move(forms));
    }
    // en: money with a scale word after the amount, across white space (`gap`): $1.5 million,
    // €2 billion.
    Fst classifyScaledMoney(const Fst& gap) const {
        std::vector<Fst> forms;
        for (const auto& currency : traits.currencies) {
            std::vector<StringMapEntry> attached;
            for (const auto& [written, scale] : kEnglishScaleAbbreviations) attached.push_back({written, scale});
            const Fst scale = unionOf(
                {concat({remove(plus(gap)), field("scale", englishScaleWord())}), field("scale", stringMap(attached))});
            const Fst amount = concat(
                {integerField(), optional(fractionField()), scale, insert("currency: \"" + currency.code + "\" ")});
            // A loss, its minus before the sign: -$1.5 million.
            forms.push_back(block("money", concat({sign(), remove(anyOf(currency.signs)), space(), amount})));
        }
        return unionOf(std::move(forms));
    }

    // The kinds, in the order of their cost steps.
    enum Kind {
        kCardinal,
        kDecimal,
        kOrdinal,
        kMoney,
        kMeasure,
        kTime,
        kDate,
        kTelephone,
        kFraction,
        kRange,
        kDigitGroups
    };
    static Fst item(Fst block, Kind kind, float bonus = 0.0F) {
        return weighted(std::move(block), kNumber + kKindStep * static_cast<float>(kind) - bonus);
    }
    // A German ordinal is written with a full stop: at the end of the text or of a line that
    // stop ends the sentence, so the ordinal is left out there (Hauptstraße 12. reads zwölf.).
    bool stopOrdinal() const { return traits.code == "de"; }

    // A year on its own (after a cue word, or zh before 年): 1100 to 2099, in English from 1000
    // (In 1066: ten sixty six).
    Fst yearDigits() const {
        const Fst century = traits.code == "en" ? digit() : byteRange('1', '9');
        return unionOf({concat({accept("1"), century, digit(), digit()}), concat({accept("20"), digit(), digit()})});
    }
    Fst yearItem(float bonus) const { return item(block("date", field("year", yearDigits())), kDate, bonus); }

    // Millions of a currency (es, fr): "un millón de euros".
    Fst classifyMoneyOf() const {
        std::vector<Fst> forms;
        for (const auto& currency : traits.currencies) {
            const Fst signs = remove(anyOf(currency.signs));
            const Fst amount = concat({field("integer", millionsDigits()), field("of", insert("true")),
                                       insert("currency: \"" + currency.code + "\" ")});
            forms.push_back(block("money", concat({signs, space(), amount})));
            forms.push_back(block("money", concat({amount, space(), signs})));
        }
        return unionOf(std::move(forms));
    }

    // zh: 2 counted in money and measures (两元, 两公里); not in degrees or percent.
    Fst classifyCounted() const {
        const Fst two = concat({field("integer", accept("2")), field("counted", insert("true"))});
        std::vector<Fst> forms;
        for (const auto& currency : traits.currencies) {
            const Fst signs = remove(anyOf(currency.signs));
            const Fst amount = concat({two, insert("currency: \"" + currency.code + "\" ")});
            forms.push_back(item(block("money", concat({signs, space(), amount})), kMoney, kAgree));
            forms.push_back(item(block("money", concat({amount, space(), signs})), kMoney, kAgree));
        }
        for (const auto& unit : traits.units) {
            if (unit.written == "°C" || unit.written == "%") continue;
            const std::string tag = "\"" + unit.written + "\" ";
            forms.push_back(item(block("measure", concat({insert("unit: " + tag), two, space(),
                                                          remove(accept(unit.written)), insert("units: " + tag)})),
                                 kMeasure, kAgree));
        }
        return unionOf(std::move(forms));
    }

    // zh: mobile (1[3-9] and nine digits) and area-code numbers (0571-88888888), digit by digit.
    Fst classifyTelephone() const {
        const Fst mobile = concat({accept("1"), byteRange('3', '9'), digitRun(9)});
        const Fst landline = concat({accept("0"), unionOf({digitRun(2), digitRun(3)}), remove(accept("-")),
                                     unionOf({digitRun(7), digitRun(8)})});
        return block("telephone", field("digits", unionOf({mobile, landline})));
    }

    // ja: numbers of three hyphened groups starting with 0 (03-1234-5678, 090-1234-5678), digit
    // by digit, the hyphens silent.
    Fst classifyJapaneseTelephone() const {
        const auto digitsOf = [&](int from, int to) {
            std::vector<Fst> counts;
            for (int count = from; count <= to; ++count) {
                std::vector<Fst> parts;
                for (int i = 0; i < count; ++i) parts.push_back(digit());
                counts.push_back(concat(std::move(parts)));
            }
            return unionOf(std::move(counts));
        };
        const Fst hyphen = remove(accept("-"));
        return block(
            "telephone",
            field("digits", concat({accept("0"), digitsOf(1, 4), hyphen, digitsOf(1, 4), hyphen, digitsOf(4, 4)})));
    }

    Fst numberItem(bool withOrdinal = true) const {
        std::vector<Fst> kinds;
        kinds.push_back(item(classifyCardinal(), kCardinal));
        kinds.push_back(item(classifyDecimal(), kDecimal));
        if (withOrdinal || !stopOrdinal()) kinds.push_back(item(classifyOrdinal(), kOrdinal));
        kinds.push_back(item(classifyMoney(), kMoney));
        kinds.push_back(item(classifyMeasure(), kMeasure));
        kinds.push_back(item(classifyTime(), kTime));
        kinds.push_back(item(classifyDate(), kDate));
        const std::string& c = traits.code;
        if (c == "es" || c == "fr") kinds.push_back(item(classifyMoneyOf(), kMoney, kOf));
        if (c == "zh") {
            kinds.push_back(classifyCounted());
            kinds.push_back(item(classifyTelephone(), kTelephone, kTelephone * kKindStep + kPhone));
            kinds.push_back(
                item(block("date", concat({field("year", yearDigits()), remove(accept("年"))})), kDate, kCue));
        }
        if (c == "ja") {
            kinds.push_back(item(classifyJapaneseTelephone(), kTelephone, kTelephone * kKindStep + kPhone));
        }
        if (c == "en") {
            kinds.push_back(item(classifyFraction(), kFraction));
            // A whole number and a vulgar fraction: 2½ two and a half.
            kinds.push_back(
                item(block("fraction", concat({field("integer", belowThousand()), vulgarFractions()})), kFraction));
            kinds.push_back(item(classifyRange(), kRange));
            kinds.push_back(item(classifyEnglishTelephone(), kTelephone));
            kinds.push_back(item(classifyDigitGroups(3), kDigitGroups));
        }
        return unionOf(std::move(kinds));
    }

    // --- the words around a number (spaced languages) ---------------------------------------

    struct Pieces {
        Fst nonSpace, plainSpace, gapPlain, gapAny, lead, trail, trailChar;
    };
    Pieces pieces() const {
        Pieces p;
        p.nonSpace = charClassOutside(whiteSpaceChars());
        std::vector<char32_t> plain;
        for (const char32_t c : whiteSpaceChars()) {
            const auto& breaks = lineBreakChars();
            if (std::find(breaks.begin(), breaks.end(), c) == breaks.end()) plain.push_back(c);
        }
        p.plainSpace = charClassOf(plain);
        p.gapPlain = concat({plus(remove(p.plainSpace)), insert(" ")});
        p.gapAny = concat({plus(remove(charClassOf(whiteSpaceChars()))), insert(" ")});
        p.lead = weighted(taggedText("word", plus(anyOf({"(", "[", "{", "\"", "'", "¿", "¡", "«", "“", "‘"}))), kPunct);
        p.trailChar = anyOf({".", ",", ";", ":", "!", "?", ")", "]", "}", "\"", "'", "»", "”", "’", "…", "।"});
        p.trail = weighted(taggedText("word", plus(p.trailChar)), kPunct);
        return p;
    }
    static Fst wordItem(Fst text) { return weighted(taggedText("word", std::move(text)), kWord); }
    // A listed word, possibly followed by closing punctuation.
    static Fst listedWord(const std::vector<std::string>& words, const Pieces& p) {
        return wordItem(concat({anyOf(words), star(p.trailChar)}));
    }
    // A word starting with a Latin letter (ASCII or Latin-1 to Latin Extended-B).
    static Fst letter() {
        std::vector<char32_t> letters;
        for (char32_t c = U'A'; c <= U'Z'; ++c) letters.push_back(c);
        for (char32_t c = U'a'; c <= U'z'; ++c) letters.push_back(c);
        for (char32_t c = 0xC0; c <= 0x24F; ++c)
            if (c != 0xD7 && c != 0xF7) letters.push_back(c);
        return charClassOf(letters);
    }
    static Fst letterWord(const Pieces& p) { return wordItem(concat({letter(), star(p.nonSpace)})); }
    static Fst capitalWord(const Pieces& p) {
        std::vector<char32_t> capitals;
        for (char32_t c = U'A'; c <= U'Z'; ++c) capitals.push_back(c);
        for (const char32_t c : {U'Ä', U'Ö', U'Ü'}) capitals.push_back(c);
        return wordItem(concat({charClassOf(capitals), star(p.nonSpace)}));
    }
    static Fst withTrail(Fst fst, const Pieces& p) {
        return concat({std::move(fst), optional(concat({insert(" "), p.trail}))});
    }
    static Fst withLead(Fst fst, const Pieces& p) {
        return concat({optional(concat({p.lead, insert(" ")})), std::move(fst)});
    }
    // A cardinal with an extra field written after the integer.
    Fst cardinalWith(Fst integer, Fst extra, float bonus) const {
        return item(block("cardinal", concat({sign(), field("integer", std::move(integer)), std::move(extra)})),
                    kCardinal, bonus);
    }

    // Phrases whose number reads by its neighbours: {phrases that may end the text or a line,
    // phrases ending in a German ordinal, which may not}.
    std::pair<std::vector<Fst>, std::vector<Fst>> phrases(const Pieces& p) const {
        std::vector<Fst> anywhere, inside;
        const std::string& c = traits.code;
        const auto then = [&](std::vector<Fst> parts) {
            std::vector<Fst> joined;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (i > 0) joined.push_back(p.gapPlain);
                joined.push_back(std::move(parts[i]));
            }
            return concat(std::move(joined));
        };
        const auto gender = [&](char g) { return field("gender", insert(std::string(1, g))); };
        const auto yearAfter = [&](const std::vector<std::string>& cues) {
            return then({wordItem(anyOf(cues)), withTrail(yearItem(kCue), p)});
        };
        if (c == "de") {
            // am 1. und 21. Mai, am 3.5.1987: the weak ending -en.
            const Fst inflection = field("inflection", insert("n"));
            const Fst ordinalN =
                item(block("ordinal", concat({field("integer", concat({byteRange('1', '9'), star(digit())})),
                                              remove(accept(".")), inflection})),
                     kOrdinal, kCue);
            const auto cut = [](std::string_view s) { return remove(accept(s)); };
            const Fst dateN =
                item(block("date", concat({field("day", smallNumber(1, 31, true)), inflection, cut("."),
                                           field("month", smallNumber(1, 12, true)), cut("."),
                                           field("year", concat({byteRange('1', '2'), digit(), digit(), digit()}))})),
                     kDate, kCue);
            const Fst one = unionOf({ordinalN, dateN});
            const Fst link = concat({p.gapPlain, optional(concat({wordItem(anyOf(kGermanOrdinalJoins)), p.gapPlain}))});
            const Fst head =
                concat({wordItem(anyOf(kGermanDativeCues)), p.gapPlain, star(concat({withTrail(one, p), link}))});
            inside.push_back(concat({head, ordinalN}));
            anywhere.push_back(concat({head, withTrail(dateN, p)}));
            anywhere.push_back(yearAfter(kGermanYearCues));
            anywhere.push_back(then({withLead(cardinalWith(integerDigits(), gender('m'), kAgree), p), capitalWord(p)}));
            anywhere.push_back(then({withLead(cardinalWith(integerDigits(), gender('f'), kAgreeListed), p),
                                     listedWord(kGermanFeminine, p)}));
        } else if (c == "es" || c == "fr") {
            const bool es = c == "es";
            if (es) {
                anywhere.push_back(
                    then({withLead(cardinalWith(integerDigits(), gender('m'), kAgree), p), letterWord(p)}));
            }
            anywhere.push_back(then({withLead(cardinalWith(integerDigits(), gender('f'), kAgreeListed), p),
                                     listedWord(es ? kSpanishFeminine : kFrenchFeminine, p)}));
            // Millions of a noun: the noun joins the number's item, after "de" (fr "d'").
            anywhere.push_back(
                withLead(cardinalWith(millionsDigits(),
                                      // The noun costs what its word item would.
                                      concat({plus(remove(p.plainSpace)),
                                              weighted(field("of", concat({letter(), star(p.nonSpace)})), kWord)}),
                                      kOf),
                         p));
            anywhere.push_back(then({withLead(cardinalWith(integerDigits(), accept(""), kFunction), p),
                                     listedWord(es ? kSpanishFunctionWords : kFrenchFunctionWords, p)}));
        } else if (c == "en") {
            englishPhrases(p, anywhere);
        } else if (c == "hi") {
            anywhere.push_back(yearAfter(kHindiYearCuesBefore));
            anywhere.push_back(then({yearItem(kCue), listedWord(kHindiYearCuesAfter, p)}));
        }
        return {std::move(anywhere), std::move(inside)};
    }

    // en: readings written straight into a word item, where the spoken form is no number item's:
    // ranges, names and model numbers, ratings, amounts used as adjectives, the emergency number.
    // Each costs less than any number item of the same text, so it wins where it applies.
    std::string englishWords(int v) const {
        std::string words = card('n')(v);
        std::replace(words.begin(), words.end(), '-', ' ');
        return words;
    }
    Fst englishNumberMap(const std::vector<int>& values) const {
        std::vector<StringMapEntry> entries;
        for (const int v : values) entries.push_back({std::to_string(v), englishWords(v)});
        return compacted(stringMap(entries));
    }
    static std::vector<int> englishValues(int first, int last, int step = 1) {
        std::vector<int> values;
        for (int v = first; v <= last; v += step) values.push_back(v);
        return values;
    }
    // The readers below are composed of a few small maps rather than a map of every number: a
    // phrase of every currency copies them. The generator's smallReader checks that ICU composes
    // the hundreds so; the tests hold every composed reading against the whole one.
    //
    // The two digits after a hundred: nothing for 00, " five" for 05, " twenty one" for 21.
    Fst englishAfterHundred() const {
        std::vector<StringMapEntry> entries{{"00", ""}};
        for (int v = 1; v <= 99; ++v)
            entries.push_back({std::string(v < 10 ? "0" : "") + std::to_string(v), " " + englishWords(v)});
        return compacted(stringMap(entries));
    }
    // first (0 or 1) to 999, written without a leading zero, as the cardinal.
    Fst englishBelowThousand(int first) const {
        std::vector<StringMapEntry> hundreds;
        for (int h = 1; h <= 9; ++h) hundreds.push_back({std::to_string(h), englishWords(100 * h)});
        return unionOf(
            {englishNumberMap(englishValues(first, 99)), concat({stringMap(hundreds), englishAfterHundred()})});
    }
    // 1000 to 9999, and 1,000 to 999,999 with its group separator, as the cardinal: one thousand
    // five hundred.
    Fst englishThousands() const {
        std::vector<StringMapEntry> hundreds;
        for (int h = 1; h <= 9; ++h) hundreds.push_back({std::to_string(h), " " + englishWords(100 * h)});
        const Fst group = concat({unionOf({remove(accept("0")), stringMap(hundreds)}), englishAfterHundred()});
        const Fst lead =
            unionOf({englishNumberMap(englishValues(1, 9)), concat({englishBelowThousand(1), remove(accept(","))})});
        return concat({lead, insert(" thousand"), group});
    }
    // A number said in pairs, as years and model and room numbers are: seven oh seven, seven
    // forty seven, nineteen hundred, twelve oh five, twenty ten; a round thousand and the few
    // numbers after it as the cardinal (two thousand, two thousand five), as ICU's year rules say
    // them. Three digits when asked, and four whose first two lie in firstHead..lastHead.
    Fst englishPairs(bool threeDigits, int firstHead, int lastHead) const {
        std::vector<StringMapEntry> pair{{"00", " hundred"}}, heads, roundHeads, thousands, tens;
        for (int v = 1; v <= 99; ++v)
            pair.push_back(
                {std::string(v < 10 ? "0" : "") + std::to_string(v), (v < 10 ? " oh " : " ") + englishWords(v)});
        for (int v = 10; v <= 99; ++v) tens.push_back({std::to_string(v), " " + englishWords(v)});
        for (int head = firstHead; head <= lastHead; ++head) {
            if (head % 10 != 0) {
                heads.push_back({std::to_string(head), englishWords(head)});
                continue;
            }
            roundHeads.push_back({std::to_string(head), englishWords(head)});
            thousands.push_back({std::to_string(head / 10), englishWords(1000 * (head / 10))});
        }
        std::vector<StringMapEntry> units{{"0", ""}};
        for (int v = 1; v <= 9; ++v) units.push_back({std::to_string(v), " " + englishWords(v)});
        const Fst pairs = compacted(stringMap(pair));
        std::vector<Fst> forms{concat({stringMap(heads), pairs}), concat({stringMap(roundHeads), stringMap(tens)}),
                               concat({stringMap(thousands), remove(accept("00")), stringMap(units)})};
        if (threeDigits) {
            std::vector<StringMapEntry> digits;
            for (int v = 1; v <= 9; ++v) digits.push_back({std::to_string(v), englishWords(v)});
            forms.push_back(concat({stringMap(digits), pairs}));
        }
        return unionOf(std::move(forms));
    }
    // en: the forms of a verb a reader meets: call, calls, called, calling (dial also dialled,
    // dialling; ring rang, rung).
    static std::vector<std::string> englishInflections(const std::vector<std::string>& stems) {
        std::vector<std::string> forms;
        for (const std::string& stem : stems) {
            const bool silentE = stem.back() == 'e';
            const bool sibilant = stem.back() == 'x' || stem.back() == 's' ||
                                  (stem.size() > 2 && stem.compare(stem.size() - 2, 2, "ch") == 0);
            forms.push_back(stem);
            forms.push_back(stem + (sibilant ? "es" : "s"));
            forms.push_back(stem + (silentE ? "d" : "ed"));
            forms.push_back((silentE ? stem.substr(0, stem.size() - 1) : stem) + "ing");
            if (stem.back() == 'l') {
                forms.push_back(stem + "led");
                forms.push_back(stem + "ling");
            }
        }
        return forms;
    }

    // en: a word in the plural: letters ending in s (people is no word a rule could tell), but
    // not in ss, us or is (class, status, crisis), and no function word ending in s (was, its).
    Fst englishPlural(const Pieces& p) const {
        std::vector<char32_t> letters, others;
        for (char32_t c = U'a'; c <= U'z'; ++c) {
            letters.push_back(c);
            letters.push_back(c - U'a' + U'A');
            if (c != U's' && c != U'u' && c != U'i') {
                others.push_back(c);
                others.push_back(c - U'a' + U'A');
            }
        }
        const Fst plural = concat({charClassOf(letters), star(charClassOf(letters)), charClassOf(others),
                                   anyOf({"s", "S"}), star(p.trailChar)});
        return unionOf({except(plural, concat({anyCase(kEnglishEndingInS), star(p.trailChar)})),
                        concat({anyCase(kEnglishIrregularPlurals), star(p.trailChar)})});
    }

    // en: the phrases whose numbers read by the words around them. Cue words match in any case
    // and join their number across any white space; two numbers side by side (1 1/2, a telephone
    // number's groups) keep to one line, where a line break separates the items of a list.
    // Each reading written straight into a word item costs less than any number item of the
    // same text, so it wins where it applies.
    void englishPhrases(const Pieces& p, std::vector<Fst>& anywhere) const {
        const Fst& gap = p.gapAny;
        const auto then = [&](std::vector<Fst> parts) {
            std::vector<Fst> joined;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (i > 0) joined.push_back(gap);
                joined.push_back(std::move(parts[i]));
            }
            return concat(std::move(joined));
        };
        const auto cue = [&](const std::vector<std::string>& words) { return wordItem(anyCase(words)); };
        const auto cueThen = [&](const std::vector<std::string>& words) {
            return wordItem(concat({anyCase(words), star(p.trailChar)}));
        };
        const auto spoken = [](Fst fst, float bonus = 0.0F) {
            return weighted(taggedText("word", std::move(fst)), kNumber - kKindStep - bonus);
        };
        const auto alone = [&](Fst fst) { return withLead(withTrail(std::move(fst), p), p); };
        const Fst dash = anyOf({"-", "–"});
        const auto joined = [&](const Fst& from, const Fst& to, std::string_view word = " to ") {
            return concat({from, cross(dash, word), to});
        };
        // Inside one spoken item: white space within a line, read as one space.
        const Fst within = cross(plus(p.plainSpace), " ");
        const Fst small = englishBelowThousand(0);
        const Fst thousands = englishThousands();
        const Fst wide = unionOf({small, thousands});
        const Fst plural = englishPlural(p);
        std::vector<StringMapEntry> digitNames;
        for (int v = 0; v <= 9; ++v) digitNames.push_back({std::to_string(v), englishWords(v)});
        const Fst digitName = stringMap(digitNames);
        // Digits one by one: 0147 zero one four seven.
        const auto spelt = [&](Fst count) {
            return compose(count, concat({digitName, star(concat({insert(" "), digitName}))}));
        };

        // Years after a cue (in 1998, May 2025), unless a word counts them (in 1050 patients),
        // and on both sides of vs. (2017 vs. 2018, said versus).
        anywhere.push_back(then({cue(kEnglishYearCues), withTrail(yearItem(kCue), p)}));
        anywhere.push_back(then({cue(kEnglishYearCues), cardinalWith(integerDigits(), accept(""), kFunction),
                                 cueThen(kEnglishCountNouns)}));
        const Fst versus = wordItem(unionOf({cross(anyCase({"vs.", "vs"}), "versus"), anyCase({"versus"})}));
        anywhere.push_back(then({versus, withTrail(yearItem(kCue), p)}));
        anywhere.push_back(then({withLead(yearItem(kCue), p), versus, withTrail(yearItem(kCue), p)}));
        // A whole number and a fraction: 1 1/2, 2 ½ read one and a half, two and a half.
        const Fst mixed = block("fraction", concat({field("integer", belowThousand()), remove(plus(p.plainSpace)),
                                                    unionOf({fractionParts(), vulgarFractions()})}));
        anywhere.push_back(alone(item(mixed, kFraction)));
        anywhere.push_back(alone(item(classifyScaledMoney(gap), kMoney)));
        anywhere.push_back(alone(item(classifyBracketedTelephone(p.plainSpace), kTelephone)));

        // Ranges whose ends are both round, 500-1000, rather than a telephone number.
        const Fst roundRange =
            joined(englishNumberMap(englishValues(10, 990, 10)), englishNumberMap(englishValues(1000, 9900, 100)));
        anywhere.push_back(alone(spoken(roundRange)));
        // Two equal round halves, 50-50, and the names 9/11 and 24/7 (after "the" also 9-11).
        std::vector<StringMapEntry> halves;
        for (int v = 10; v <= 90; v += 10)
            halves.push_back({std::to_string(v) + "-" + std::to_string(v), englishWords(v) + " " + englishWords(v)});
        halves.push_back({"9/11", "nine eleven"});
        halves.push_back({"24/7", "twenty four seven"});
        anywhere.push_back(alone(spoken(stringMap(halves))));
        anywhere.push_back(then({cue({"the"}), withTrail(spoken(cross(accept("9-11"), "nine eleven")), p)}));

        // Model numbers after a maker's or a model's name, in pairs: 707 seven oh seven, 4090
        // forty ninety, with the variant after a hyphen: 737-800 seven thirty seven eight hundred,
        // 787-9 seven eighty seven dash nine; three equal digits as a triple (777 triple seven);
        // after a letter or two (A350-900 A three fifty nine hundred); and further models joined
        // by and, or and commas (Boeing 727 and 737). The numbers of rooms, flights and gates read
        // in pairs too. After a word that names what is counted the pair stays a range, after any
        // other word a range or a score.
        const Fst paired = englishPairs(true, 10, 99);
        std::vector<StringMapEntry> variants, triples;
        for (int v = 100; v <= 900; v += 100) variants.push_back({std::to_string(v), " " + englishWords(v)});
        for (int v = 1; v <= 99; ++v) variants.push_back({std::to_string(v), " dash " + englishWords(v)});
        for (int d = 1; d <= 9; ++d)
            triples.push_back({std::string(3, static_cast<char>('0' + d)), "triple " + englishWords(d)});
        const Fst variant = optional(concat({remove(dash), stringMap(variants)}));
        std::vector<char32_t> capitals;
        for (char32_t c = U'A'; c <= U'Z'; ++c) capitals.push_back(c);
        const Fst lettered = concat({charClassOf(capitals), optional(charClassOf(capitals)), insert(" ")});
        const Fst andOr = concat({cue({"and", "or", "&"}), gap});
        const auto models = [&](bool aircraft) {
            std::vector<std::pair<Fst, float>> forms;
            forms.emplace_back(concat({optional(lettered), paired, variant}), aircraft ? kKindStep : 0.0F);
            if (aircraft) forms.emplace_back(concat({stringMap(triples), variant}), 0.0F);
            // A maker's name outweighs a plural after the number: 2 Porsche 911 cars.
            const Fst model =
                withTrail(spoken(weightedUnion(std::move(forms)), kAgreeListed + (aircraft ? kKindStep : 0.0F)), p);
            return concat({model, star(concat({gap, optional(andOr), model}))});
        };
        anywhere.push_back(then({cue(kEnglishModelNames), models(false)}));
        anywhere.push_back(then({cue(kEnglishAircraftMakers), models(true)}));
        anywhere.push_back(
            then({cue(kEnglishNumberedNames), withTrail(spoken(concat({paired, variant}), kAgreeListed), p)}));
        std::vector<std::pair<Fst, float>> placeRanges;
        placeRanges.emplace_back(joined(paired, paired), 0.0F);
        placeRanges.emplace_back(joined(small, small), kKindStep);
        anywhere.push_back(then(
            {cue(kEnglishNumberedPlurals), withTrail(spoken(weightedUnion(std::move(placeRanges)), kKindStep), p)}));
        // The house number is 1421: fourteen twenty one.
        const Fst isWord = optional(concat({gap, cueThen({"is", "was"})}));
        anywhere.push_back(then({cue(kEnglishHouseNumberCues), concat({cueThen({"number", "no."}), isWord}),
                                 withTrail(spoken(paired), p)}));

        // The emergency number. A bare 911 is it, but before a plural noun that counts (911
        // people; not the service's own: 911 calls), after a word of quantity (about 911) or a
        // year's cue (in 911) and at the start of a range (911 to 950), where it is a number like
        // any other; after a maker (Porsche 911), in 9/11, money, decimals and ranges of digits
        // their own readings apply.
        const Fst emergencyWords =
            unionOf({cross(accept("911"), "nine one one"), cross(accept("9-1-1"), "nine one one")});
        anywhere.push_back(alone(spoken(emergencyWords, -kKindStep / 2)));
        const Fst counted = cardinalWith(accept("911"), accept(""), kAgree);
        anywhere.push_back(then({withLead(counted, p), wordItem(plural)}));
        anywhere.push_back(
            then({withLead(spoken(emergencyWords, kAgreeListed), p), cueThen(kEnglishEmergencyPlurals)}));
        anywhere.push_back(then({cue(kEnglishQuantifiers), withTrail(counted, p)}));
        // A word of quantity outweighs the service's own plural: about 911 calls a day.
        anywhere.push_back(then({cue(kEnglishQuantifiers), cardinalWith(accept("911"), accept(""), kOf),
                                 cueThen(kEnglishEmergencyPlurals)}));
        // A year's cue before it: in 911 the king died.
        anywhere.push_back(then({cue({"in", "during", "circa", "year", "until", "till"}), withTrail(counted, p)}));
        anywhere.push_back(then({withLead(counted, p), cue({"to", "through", "thru"}),
                                 withTrail(cardinalWith(integerDigits(), accept(""), 0.0F), p)}));
        // A round range before a plural noun counts it, after a telephone cue too: call for
        // 500-1000 volunteers.
        anywhere.push_back(then({withLead(spoken(roundRange, kAgreeListed), p), wordItem(plural)}));

        // Telephone numbers written in groups within a line: +1 303 555 0147, +44 20 7946 0958,
        // 0161 496 0000, digit by digit, a comma between the groups.
        const auto digitsOf = [&](int from, int to) {
            std::vector<Fst> counts;
            for (int count = from; count <= to; ++count) counts.push_back(digitRun(count));
            return spelt(unionOf(std::move(counts)));
        };
        const Fst groupSep = cross(unionOf({plus(p.plainSpace), anyOf({"-", "."})}), ", ");
        // A country writes as many groups as it likes (+33 1 23 45 67 89), and a mobile number
        // after its trunk's zero may be one group of six (07700 900123).
        const Fst international = concat({cross(accept("+"), "plus "), digitsOf(1, 3), groupSep, digitsOf(1, 4),
                                          groupSep, digitsOf(2, 4), star(concat({groupSep, digitsOf(2, 4)}))});
        const Fst trunk = concat({spelt(concat({accept("0"), unionOf({digitRun(2), digitRun(3), digitRun(4)})})),
                                  cross(plus(p.plainSpace), ", "), digitsOf(3, 6),
                                  optional(concat({cross(plus(p.plainSpace), ", "), digitsOf(3, 4)}))});
        const Fst groupedPhone = spoken(unionOf({international, trunk}), kKindStep);
        anywhere.push_back(alone(groupedPhone));

        // After a verb of dialling, within its clause (Please call our office at 920-4500), and
        // after a noun naming the number with a word or two between (My number is 920-4500):
        // digits that a round range could also be are dialled, and further numbers joined by
        // and, or and commas are too (Call me at 555-1234 or 920-4500). A word holding a digit or
        // ending a sentence ends the clause.
        std::vector<char32_t> clauseBreaks = whiteSpaceChars();
        for (const char32_t c : U"0123456789.!?;") {
            if (c != 0) clauseBreaks.push_back(c);
        }
        const Fst clauseWord = wordItem(plus(charClassOutside(clauseBreaks)));
        const Fst link = concat({gap, cueThen(kEnglishTelephoneLinks)});
        Fst links = accept("");
        for (int k = 0; k < kEnglishTelephoneLinkWords; ++k) links = optional(concat({link, links}));
        const Fst dialled = withTrail(
            unionOf({item(classifyEnglishTelephone(), kTelephone, kCue), spoken(emergencyWords), groupedPhone}), p);
        // Joined to a dialled number, three bare digits are another short number to dial, not a
        // count: call 911 or 112.
        const Fst shortNumber = item(block("telephone", field("digits", digitRun(3))), kTelephone, kCue);
        const Fst dialledNext = unionOf({dialled, withTrail(shortNumber, p)});
        // Before a plural noun they count: call 911 and 300 volunteers came.
        anywhere.push_back(then({cue({"and", "or"}), cardinalWith(digitRun(3), accept(""), kAgree), wordItem(plural)}));
        const Fst dialling = concat({dialled, star(concat({gap, optional(andOr), dialledNext}))});
        std::vector<std::string> verbs = englishInflections(kEnglishTelephoneVerbs);
        verbs.insert(verbs.end(), {"rang", "rung", "calls:", "call:"});
        anywhere.push_back(concat({cue(verbs), star(concat({gap, clauseWord})), gap, dialling}));
        std::vector<std::string> nouns = kEnglishTelephoneNouns;
        for (const std::string& noun : kEnglishTelephoneNouns) nouns.push_back(noun + ":");
        anywhere.push_back(concat({cue(nouns), links, gap, dialling}));
        // Digits after a cue, one by one and each hyphened group apart: code 4471, the code is
        // 4471, ISBN 978-0-306-40615-7; a ZIP code after a state's abbreviation (CO 80203).
        anywhere.push_back(
            concat({cue(kEnglishDigitCues), links, gap, withTrail(item(classifyDigitGroups(1), kTelephone, kCue), p)}));
        const Fst zip =
            block("telephone",
                  field("digits", concat({digitRun(5), optional(concat({cross(accept("-"), " "), digitRun(4)}))})));
        anywhere.push_back(then({wordItem(anyOf(kEnglishStateCodes)), withTrail(item(zip, kTelephone, kCue), p)}));

        anywhere.push_back(then({cue(kEnglishRangeNouns), withTrail(spoken(joined(small, small), kKindStep), p)}));
        // Ratings: 4/5 stars, rated 4.5/5: four out of five, four point five out of five.
        std::vector<StringMapEntry> ratings;
        // A rating above its scale is a boast a reader says as written: 12/10 twelve out of ten.
        for (int d = 2; d <= 10; ++d) {
            for (int n = 0; n <= 2 * d; ++n) {
                const std::string scale = "/" + std::to_string(d), said = " out of " + englishWords(d);
                ratings.push_back({std::to_string(n) + scale, englishWords(n) + said});
                for (int tenth = 1; tenth <= 9 && n < 2 * d; ++tenth)
                    ratings.push_back({std::to_string(n) + "." + std::to_string(tenth) + scale,
                                       englishWords(n) + " point " + englishWords(tenth) + said});
            }
        }
        const Fst rating = spoken(compacted(stringMap(ratings)));
        anywhere.push_back(then({cue(kEnglishRatingCues), withTrail(rating, p)}));
        anywhere.push_back(then({withLead(rating, p), cueThen(kEnglishRatingNouns)}));
        // Ranges of years: 2010-2020 twenty ten to twenty twenty, from 2000-2010 from two thousand
        // to twenty ten, between 1990-1995 between nineteen ninety and nineteen ninety five. Other
        // numbers of four digits or grouped are read whole (1,000-1,500 one thousand to one
        // thousand five hundred), as are years before a word that counts what lies between them
        // (1000-1100 years).
        const Fst year = englishPairs(false, 10, 20);
        anywhere.push_back(alone(spoken(joined(year, year))));
        anywhere.push_back(then({cue({"from"}), withTrail(spoken(joined(year, year), kKindStep), p)}));
        anywhere.push_back(alone(spoken(joined(thousands, thousands), -kKindStep)));
        anywhere.push_back(
            then({withLead(spoken(joined(thousands, thousands), kCue), p), cueThen(kEnglishCountNouns)}));

        englishMoneyPhrases(p, then, anywhere);
        englishRegisters(p, then, anywhere);
    }

    // en: money: cents alone, ranges, amounts used as adjectives, and measures used so too.
    template <typename Then>
    void englishMoneyPhrases(const Pieces& p, const Then& then, std::vector<Fst>& anywhere) const {
        const auto cue = [&](const std::vector<std::string>& words) { return wordItem(anyCase(words)); };
        const auto spoken = [](Fst fst, float bonus = 0.0F) {
            return weighted(taggedText("word", std::move(fst)), kNumber - kKindStep - bonus);
        };
        const auto alone = [&](Fst fst) { return withLead(withTrail(std::move(fst), p), p); };
        const Fst small = englishBelowThousand(0);
        const Fst thousands = englishThousands();
        const Fst wide = unionOf({small, thousands});
        // A dash between two amounts, with or without white space around it within a line.
        const Fst dash = concat({star(remove(p.plainSpace)), remove(anyOf({"-", "–"})), star(remove(p.plainSpace))});
        const auto joined = [&](const Fst& from, const Fst& to, std::string_view word) {
            return concat({from, insert(word), dash, to});
        };
        // The scale after an amount: a word in any case across white space, or abbreviated right
        // after it (million, Million, $3M, $3.5bn).
        std::vector<Fst> spacedScales;
        for (const auto& scale : kEnglishScales) spacedScales.push_back(cross(anyCase({scale}), " " + scale));
        std::vector<StringMapEntry> attachedScales;
        for (const auto& [written, scale] : kEnglishScaleAbbreviations)
            attachedScales.push_back({written, " " + scale});
        const Fst scale =
            unionOf({concat({remove(plus(charClassOf(whiteSpaceChars()))), unionOf(std::move(spacedScales))}),
                     stringMap(attachedScales)});
        std::vector<StringMapEntry> digitWords;
        for (int v = 0; v <= 9; ++v) digitWords.push_back({std::to_string(v), " " + englishWords(v)});
        const Fst decimals = concat({cross(accept(traits.decimalSep), " point"), plus(stringMap(digitWords))});
        const Fst amount = unionOf({englishBelowThousand(1), thousands});
        const Fst minus = cross(anyOf({"-", "−"}), "minus ");
        std::vector<Fst> ranges, between, adjectives, objects;
        for (const auto& currency : traits.currencies) {
            const Fst sign = remove(anyOf(currency.signs));
            // Cents alone, $0.99, -$0.50; a single digit of cents is tens of them: $0.5 fifty cents.
            if (!currency.minorOne.empty()) {
                std::vector<StringMapEntry> cents{{"01", englishWords(1) + " " + currency.minorOne}};
                for (int v = 2; v <= 99; ++v)
                    cents.push_back({std::string(v < 10 ? "0" : "") + std::to_string(v),
                                     englishWords(v) + " " + currency.minorMany});
                for (int v = 1; v <= 9; ++v)
                    cents.push_back({std::to_string(v), englishWords(10 * v) + " " + currency.minorMany});
                anywhere.push_back(alone(spoken(
                    concat({optional(minus), sign, remove(accept("0" + traits.decimalSep)), stringMap(cents)}))));
            }
            // A range of amounts, the sign written once or at both ends, and its scale: $5-10,
            // $5-$10, $500-1,000, $5 - 10 million; ends with a decimal part only with a scale
            // ($1.5-2 billion).
            const auto range = [&](std::string_view word) {
                return unionOf({concat({sign, joined(wide, concat({optional(sign), wide}), word), optional(scale)}),
                                concat({sign,
                                        joined(concat({small, optional(decimals)}),
                                               concat({optional(sign), small, optional(decimals)}), word),
                                        scale})});
            };
            ranges.push_back(concat({range(" to "), insert(" " + currency.many)}));
            between.push_back(concat({range(" and "), insert(" " + currency.many)}));
            // An amount used as an adjective: a $5 bill, a $1,500 fee, a $500K salary, a £3.5m
            // transfer, the $5-10 million deal; a decimal part only with a scale.
            objects.push_back(concat({sign, amount, insert(" " + currency.one)}));
            adjectives.push_back(concat({unionOf({concat({sign, amount, optional(scale)}),
                                                  concat({sign, small, decimals, scale}), range(" to ")}),
                                         insert(" " + currency.one)}));
        }
        // Cents by their own sign: 75¢ seventy five cents.
        std::vector<StringMapEntry> centsSigned{{"1", englishWords(1) + " cent"}};
        for (int v = 2; v <= 99; ++v) centsSigned.push_back({std::to_string(v), englishWords(v) + " cents"});
        anywhere.push_back(
            alone(spoken(concat({optional(minus), stringMap(centsSigned), space(), remove(accept("¢"))}))));
        anywhere.push_back(alone(spoken(unionOf(std::move(ranges)))));
        anywhere.push_back(then({withLead(spoken(unionOf(std::move(objects))), p),
                                 wordItem(concat({anyCase(kEnglishMoneyObjects), star(p.trailChar)}))}));
        // After an article and before a word; after "the" a word that is no verb or function word
        // (the $500 was stolen), where after "a" the amount stays an adjective (an $8 or a $10
        // ticket). A measure so used names its unit in the singular: the 5 km run, a 2.5 kg bag.
        const Fst noun = wordItem(except(concat({letter(), star(p.nonSpace)}),
                                         concat({anyCase(kEnglishAmountFunctionWords), star(p.trailChar)})));
        std::vector<StringMapEntry> units;
        for (const auto& unit : traits.units) units.push_back({unit.written, unit.written});
        const Fst measure =
            block("measure", concat({sign(), integerField(), optional(fractionField()), space(),
                                     field("units", stringMap(units)), field("adjective", insert("true"))}));
        const Fst adjective = unionOf({spoken(unionOf(std::move(adjectives)), kCue), item(measure, kMeasure, kCue)});
        anywhere.push_back(then({cue(kEnglishArticles), adjective, letterWord(p)}));
        anywhere.push_back(then({cue(kEnglishDefiniteArticles), adjective, noun}));
        // Between two numbers, with their unit or currency: between five and ten kilograms, between
        // nineteen ninety and nineteen ninety five.
        std::vector<StringMapEntry> unitNames;
        for (const auto& unit : traits.units) unitNames.push_back({unit.written, " " + unit.many});
        const Fst unitName = concat({space(), stringMap(unitNames)});
        const Fst year = englishPairs(false, 10, 20);
        const Fst plainDash = remove(anyOf({"-", "–"}));
        std::vector<std::pair<Fst, float>> betweenRanges;
        betweenRanges.emplace_back(concat({year, insert(" and "), plainDash, year}), 0.0F);
        betweenRanges.emplace_back(concat({wide, insert(" and "), plainDash, wide, optional(unitName)}), kKindStep);
        betweenRanges.emplace_back(unionOf(std::move(between)), 0.0F);
        const Fst betweenRange = weightedUnion(std::move(betweenRanges));
        anywhere.push_back(then({cue({"between"}), withTrail(spoken(betweenRange, 2 * kKindStep), p)}));
    }

    // en: registers read whole: dates with the month's name, ranges of clock times, versions,
    // network and e-mail addresses, ratios and dimensions. Readings that start alike share their
    // start: at each number of a text a search follows one reading of it, not one a register.
    template <typename Then>
    void englishRegisters(const Pieces& p, const Then& then, std::vector<Fst>& anywhere) const {
        const auto cue = [&](const std::vector<std::string>& words) { return wordItem(anyCase(words)); };
        const auto spoken = [](Fst fst, float bonus = 0.0F) {
            return weighted(taggedText("word", std::move(fst)), kNumber - kKindStep - bonus);
        };
        const auto alone = [&](Fst fst) { return withLead(withTrail(std::move(fst), p), p); };
        const Fst anySpace = cross(plus(charClassOf(whiteSpaceChars())), " ");
        const Fst within = cross(plus(p.plainSpace), " ");
        const Fst sameLine = star(remove(p.plainSpace));
        const Fst small = englishBelowThousand(0);
        const Fst wide = unionOf({small, englishThousands()});
        const Fst dash = anyOf({"-", "–"});
        std::vector<StringMapEntry> digitNames;
        for (int v = 0; v <= 9; ++v) digitNames.push_back({std::to_string(v), englishWords(v)});
        const Fst digitName = stringMap(digitNames);
        const Fst spelt = concat({digitName, star(concat({insert(" "), digitName}))});
        const Fst lead = byteRange('1', '9');
        std::vector<char32_t> capitals, smalls;
        for (char32_t ch = U'A'; ch <= U'Z'; ++ch) capitals.push_back(ch);
        for (char32_t ch = U'a'; ch <= U'z'; ++ch) smalls.push_back(ch);

        // Dates with the month's name: May 7, 2025 (May seventh, twenty twenty five), Feb. 2,
        // 2021, 9 August 2026 (the ninth of August twenty twenty six). A month's name is written
        // whole, in capitals or small letters (but "may" and "march", which are words too), or
        // abbreviated, with or without its full stop (said whole). The day is read as written.
        const auto months = monthNames("en");
        std::vector<Fst> monthForms;
        for (const std::string& name : months) {
            std::string lower = name, upper = name;
            for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
            for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
            std::vector<std::string> whole{name, upper};
            if (lower != "may" && lower != "march") whole.push_back(lower);
            monthForms.push_back(anyOf(whole));
            for (const auto& [abbreviation, full] : kEnglishMonthAbbreviations) {
                if (full == name)
                    monthForms.push_back(cross(concat({anyCase({abbreviation}), optional(accept("."))}), name));
            }
        }
        const Fst monthName = compacted(unionOf(std::move(monthForms)));
        std::vector<StringMapEntry> dayWords, theDays;
        for (int d = 1; d <= 31; ++d) {
            const int last = d % 10;
            const std::string mark = d / 10 == 1 || last == 0 || last > 3 ? "th"
                                     : last == 1                          ? "st"
                                     : last == 2                          ? "nd"
                                                                          : "rd";
            for (const std::string& written : {std::to_string(d), std::to_string(d) + mark}) {
                dayWords.push_back({written, ord('m')(d)});
                theDays.push_back({written, "the " + ord('m')(d)});
            }
        }
        const Fst yearWords = englishPairs(false, 10, 29);
        const Fst monthFirst = concat(
            {monthName, anySpace, stringMap(dayWords), optional(concat({optional(accept(",")), anySpace, yearWords}))});
        const Fst dayFirst =
            concat({stringMap(theDays), insert(" of"), anySpace, monthName, optional(concat({anySpace, yearWords}))});
        anywhere.push_back(alone(spoken(unionOf({monthFirst, dayFirst}), kCue)));

        // Ranges of clock times: 9:00-17:00 nine o'clock to seventeen hundred, 10am-4pm ten a m to
        // four p m, 1:15-2:45 pm one fifteen to two forty five p m, 10-11am ten to eleven a m.
        std::vector<StringMapEntry> hours, hours12, plainClock;
        for (int h = 0; h <= 23; ++h) {
            std::vector<std::string> written{std::to_string(h)};
            if (h < 10) written.push_back("0" + std::to_string(h));
            for (const std::string& form : written) {
                hours.push_back({form, englishWords(h)});
                plainClock.push_back({form + ":00", englishWords(h) + (h <= 12 ? " o'clock" : " hundred")});
            }
            if (h >= 1 && h <= 12) hours12.push_back({std::to_string(h), englishWords(h)});
        }
        std::vector<StringMapEntry> minutes;
        for (int m = 1; m <= 59; ++m)
            minutes.push_back(
                {std::string(m < 10 ? "0" : "") + std::to_string(m), (m < 10 ? " oh " : " ") + englishWords(m)});
        const Fst suffix = concat({sameLine, stringMap({{"am", " a m"},
                                                        {"pm", " p m"},
                                                        {"a.m.", " a m"},
                                                        {"p.m.", " p m"},
                                                        {"AM", " a m"},
                                                        {"PM", " p m"}})});
        const Fst minutesRead = concat({remove(accept(":")), stringMap(minutes)});
        const Fst clock = unionOf({stringMap(plainClock), concat({stringMap(hours), minutesRead})});
        const Fst clock12 = concat({stringMap(hours12), unionOf({remove(accept(":00")), minutesRead}), suffix});
        const Fst hour12 = concat({stringMap(hours12), suffix});
        const Fst end = unionOf({clock, clock12, hour12});
        const Fst to = concat({sameLine, cross(dash, " to "), sameLine});
        const Fst timeRange =
            unionOf({concat({end, to, end}), concat({stringMap(hours12), to, unionOf({clock12, hour12})})});
        anywhere.push_back(alone(spoken(compacted(timeRange))));

        // After a number: a range with its unit, which it reads in the plural (5-6 km, 10-20%); a
        // ratio (2:1 two to one, 16:9: no clock time has one or three digits after its colon); a
        // dimension of two sides or more (4 x 8, 4x8 four by eight, 2 x 4 m, 3 x 4 x 5); a version (2.4.1 two point
        // four point one), each part a whole number or, led by a zero, its digits; and a range of versions where the
        // second part grows as a whole number but not as a decimal (3.9 to 3.10 three point nine to three point ten).
        std::vector<StringMapEntry> unitNames;
        for (const auto& unit : traits.units) unitNames.push_back({unit.written, " " + unit.many});
        const Fst unitName = concat({space(), stringMap(unitNames)});
        const Fst afterColon = compose(unionOf({lead, concat({lead, digit(), digit()})}), small);
        const Fst by = concat({sameLine, cross(anyOf({"x", "X", "×"}), " by "), sameLine});
        const Fst part = unionOf({wide, compose(concat({accept("0"), plus(digit())}), spelt)});
        const Fst point = cross(accept("."), " point ");
        std::vector<Fst> versionRanges;
        for (int minor = 1; minor <= 9; ++minor) {
            std::vector<StringMapEntry> later;
            for (int next = 10; next < 10 * minor; ++next) later.push_back({std::to_string(next), englishWords(next)});
            versionRanges.push_back(concat({cross(accept(std::to_string(minor)), englishWords(minor)),
                                            unionOf({to, concat({within, cross(anyCase({"to"}), "to"), within})}), wide,
                                            point, stringMap(later)}));
        }
        std::vector<std::pair<Fst, float>> afterNumber;
        afterNumber.emplace_back(concat({cross(dash, " to "), wide, unitName}), kCue);
        afterNumber.emplace_back(concat({cross(accept(":"), " to "), afterColon}), kCue);
        afterNumber.emplace_back(concat({plus(concat({by, wide})), optional(unitName)}), kCue);
        afterNumber.emplace_back(concat({point, part, plus(concat({point, part}))}), kCue);
        afterNumber.emplace_back(concat({point, unionOf(std::move(versionRanges))}), 0.0F);
        anywhere.push_back(alone(spoken(concat({wide, weightedUnion(std::move(afterNumber))}), kCue)));
        // A version after v, after a version cue, or a decimal after a product's name with a
        // part of two digits or more after its point, where a decimal would read digit by digit
        // (version 2.10, v2.4.1, Node 20.11 twenty point eleven).
        const Fst version = concat({part, point, part, star(concat({point, part}))});
        anywhere.push_back(alone(spoken(concat({cross(anyOf({"v", "V"}), "version "), version}))));
        anywhere.push_back(then({cue(kEnglishVersionCues), withTrail(spoken(version, kCue), p)}));
        const Fst name = wordItem(concat({charClassOf(capitals), plus(charClassOf(smalls))}));
        const Fst longMinor = compose(concat({lead, plus(digit())}), wide);
        anywhere.push_back(then({name, withTrail(spoken(concat({wide, point, longMinor}), kCue), p)}));
        // Four parts below 256 are a network address, its parts digit by digit: 192.168.1.1 one
        // nine two dot one six eight dot one dot one.
        std::vector<StringMapEntry> octets;
        for (int v = 0; v <= 255; ++v) octets.push_back({std::to_string(v), std::to_string(v)});
        const Fst octet = compose(compacted(stringMap(octets)), spelt);
        const Fst dot = cross(accept("."), " dot ");
        anywhere.push_back(alone(spoken(compacted(concat({octet, dot, octet, dot, octet, dot, octet})), kKindStep)));

        // Web and e-mail addresses: a.b@example.org a dot b at example dot org,
        // example.net/2023/notes example dot net slash twenty twenty three slash notes. A host is
        // labels of letters, digits and hyphens joined by full stops, ending in a label of two
        // letters or more; its scheme is not said. Digits are said one by one, but a year as a
        // part of a path.
        std::vector<char32_t> letters = capitals;
        letters.insert(letters.end(), smalls.begin(), smalls.end());
        const auto marks = [&](std::vector<std::pair<std::string, std::string>> said) {
            std::vector<StringMapEntry> entries;
            for (auto& [written, words] : said) entries.push_back({written, " " + words + " "});
            return stringMap(entries);
        };
        // A letter as written, a digit said between spaces (the driver joins runs of them).
        const Fst alnum = unionOf({charClassOf(letters), concat({insert(" "), digitName, insert(" ")})});
        const auto joinedBy = [&](const Fst& joins) { return concat({alnum, star(concat({optional(joins), alnum}))}); };
        const Fst label = joinedBy(marks({{"-", "dash"}}));
        const Fst host =
            concat({label, star(concat({dot, label})), dot, charClassOf(letters), plus(charClassOf(letters))});
        const Fst yearDigits = unionOf({concat({accept("1"), digitRun(3)}), concat({accept("20"), digitRun(2)})});
        const Fst pathPart =
            unionOf({concat({insert(" "), compose(yearDigits, englishPairs(false, 10, 20)), insert(" ")}),
                     compose(except(plus(unionOf({charClassOf(letters), digit(), anyOf({"-", "_", "."})})), yearDigits),
                             joinedBy(marks({{"-", "dash"}, {"_", "underscore"}, {".", "dot"}})))});
        const Fst slash = marks({{"/", "slash"}});
        const Fst path = concat({plus(concat({slash, pathPart})), optional(slash)});
        // www, said letter by letter, rather than as a label: the label's cost stays above the
        // determinisation's tolerance, which would make a step of kKindStep a tie.
        std::vector<std::pair<Fst, float>> hosts;
        hosts.emplace_back(concat({cross(anyCase({"www."}), "w w w dot "), host}), 0.0F);
        hosts.emplace_back(host, kPunct);
        const Fst web = concat(
            {optional(remove(anyCase({"https://", "http://"}))), weightedUnion(std::move(hosts)), optional(path)});
        const Fst email = concat({joinedBy(marks({{".", "dot"}, {"_", "underscore"}, {"-", "dash"}, {"+", "plus"}})),
                                  marks({{"@", "at"}}), host});
        anywhere.push_back(alone(spoken(compacted(unionOf({web, email})))));
    }

    Fst classify() const {
        const Fst spaces = star(remove(charClassOf(whiteSpaceChars())));
        Fst sequence;
        if (traits.spaced) {
            const Pieces p = pieces();
            const Fst word = wordItem(plus(p.nonSpace));
            auto [anywhere, inside] = phrases(p);
            anywhere.push_back(word);
            anywhere.push_back(withLead(withTrail(numberItem(false), p), p));
            if (stopOrdinal()) inside.push_back(withLead(withTrail(item(classifyOrdinal(), kOrdinal), p), p));
            sequence =
                concat({spaces,
                        tokenSequence(factored(std::move(anywhere)), p.gapAny, factored(std::move(inside)), p.gapPlain),
                        spaces});
        } else {
            Fst chunkChar = weighted(charClassOutside(withDigits(whiteSpaceChars())), kChunkChar);
            const Fst chunk = weighted(taggedText("word", plus(chunkChar)), kWord);
            std::vector<Fst> pieces{chunk, numberItem()};
            if (traits.code == "zh") {
                // 2 before a measure word: 两个, 两万.
                std::vector<std::pair<Fst, float>> measureWords;
                for (const auto& w : kChineseMeasureWords) {
                    float cost = 0.0F;
                    for (const char ch : w) cost += (static_cast<unsigned char>(ch) & 0xC0) == 0x80 ? 0.0F : kChunkChar;
                    measureWords.emplace_back(accept(w), cost);
                }
                pieces.push_back(concat(
                    {cardinalWith(accept("2"), field("counted", insert("true")), kAgree), insert(" "),
                     weighted(taggedText("word", concat({weightedUnion(std::move(measureWords)), star(chunkChar)})),
                              kWord)}));
            }
            sequence =
                concat({spaces, tokenSequence(unionOf(std::move(pieces)), concat({spaces, insert(" ")}), Fst(), Fst()),
                        spaces});
        }
        Fst whole = finished(unionOf({sequence, spaces}));
        if (traits.code == "hi") whole = finished(compose(devanagariDigits(), whole));
        return whole;
    }

    // The token's alternatives, each leading output followed once where they agree (a tag, a word
    // item's opening): at every token start the search walks what they write before they read.
    static Fst factored(std::vector<Fst> alternatives) {
        std::vector<std::pair<Fst, float>> weighted;
        for (auto& alternative : alternatives) weighted.emplace_back(std::move(alternative), 0.0F);
        return factoredUnion(std::move(weighted));
    }

    static std::vector<char32_t> withDigits(std::vector<char32_t> chars) {
        for (char32_t d = U'0'; d <= U'9'; ++d) chars.push_back(d);
        return chars;
    }

    // Hindi: each Devanagari digit (U+0966..U+096F) also reads as its ASCII digit, at a small
    // cost, so that words keep their digits and numbers in either script are read.
    static Fst devanagariDigits() {
        Fst fst;
        const auto start = fst.AddState();
        fst.SetStart(start);
        fst.SetFinal(start, ::fst::StdArc::Weight::One());
        for (int byte = 1; byte < 256; ++byte) fst.AddArc(start, ::fst::StdArc(byte, byte, 0.0F, start));
        const auto lead = fst.AddState();
        const auto second = fst.AddState();
        fst.AddArc(start, ::fst::StdArc(0xE0, 0, 0.0F, lead));
        fst.AddArc(lead, ::fst::StdArc(0xA5, 0, 0.0F, second));
        for (int d = 0; d <= 9; ++d) fst.AddArc(second, ::fst::StdArc(0xA6 + d, '0' + d, kLocalDigit, start));
        return fst;
    }

    // --- verbalize -------------------------------------------------------------------------

    Fst readSign() const { return optional(readField("negative", cross(accept("true"), minus))); }
    Fst readFraction() const { return readField("fraction", concat({insert(point), digits()})); }

    // The number items share one reader per gender: an opening of any kind that reads the
    // number in that gender, the sign, integer and decimal fraction, then a closing of any such
    // kind. Candidates mixing one kind's opening with another's closing are never written by the
    // classify grammar; accepting them costs nothing.
    struct Ends {
        std::vector<Fst> openings;
        std::vector<std::pair<Fst, float>> closings;
    };

    Fst blockOpening(std::string_view kind) const { return remove(accept(" " + std::string(kind) + " { ")); }
    Fst blockClosing() const { return remove(accept("preserve_order: true  } ")); }

    // The cents: none for "00", the singular for "01", else the plural; cents are masculine.
    Fst cents() {
        std::vector<StringMapEntry> none, oneMinor, manyMinor;
        for (const auto& c : traits.currencies) {
            if (c.minorOne.empty()) continue;
            none.push_back({c.code, ""});
            oneMinor.push_back({c.code, " " + c.minorOne});
            manyMinor.push_back({c.code, " " + c.minorMany});
        }
        const char g = cardinal.count('m') ? 'm' : 'n';
        std::vector<StringMapEntry> twoDigits;
        for (int n = 2; n <= 99; ++n) {
            char text[3] = {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10), 0};
            twoDigits.push_back({text, traits.moneyAnd + card(g)(n)});
        }
        return unionOf({
            concat({readField("fraction", cross(accept("00"), "")), readField("minor", stringMap(none))}),
            concat({readField("fraction", cross(accept("01"), traits.moneyAnd + card(g)(1))),
                    readField("minor", stringMap(oneMinor))}),
            concat({readField("fraction", stringMap(twoDigits)), readField("minor", stringMap(manyMinor))}),
        });
    }

    // French elides "de" before a vowel or h; y stays out ("de yens": its y sounds as a consonant).
    static const std::u32string& elidingInitials() {
        static const std::u32string initials = U"aeiouhAEIOUHàâæéèêëîïôœùûüÀÂÆÉÈÊËÎÏÔŒÙÛÜ";
        return initials;
    }
    // The currency names start with an ASCII letter.
    std::string ofName(const std::string& name) const {
        if (traits.code == "es") return " de " + name;
        const bool elided =
            !name.empty() && elidingInitials().find(static_cast<char32_t>(name[0])) != std::u32string::npos;
        return (elided ? " d'" : " de ") + name;
    }
    // The noun is the field's value: it ends at the closing quote, so that a currency's fields after
    // it are never read as part of a noun.
    Fst ofNoun() const {
        const Fst valueChar = utf8CharExcept("\"");
        if (traits.code == "es") return concat({insert(" de "), plus(valueChar)});
        const std::vector<char32_t> initials(elidingInitials().begin(), elidingInitials().end());
        std::vector<char32_t> otherInitials = initials;
        otherInitials.push_back(U'"');
        return unionOf({concat({insert(" d'"), charClassOf(initials), star(valueChar)}),
                        concat({insert(" de "), charClassOutside(otherInitials), star(valueChar)})});
    }

    std::map<char, Ends> numberEnds() {
        std::map<char, Ends> ends;
        const auto key = [&](char g) { return cardinal.count(g) ? g : 'n'; };
        auto& plain = ends[key('n')];
        plain.openings.push_back(blockOpening("cardinal"));
        plain.openings.push_back(blockOpening("decimal"));
        plain.closings.emplace_back(accept(""), 0.0F);
        if (ordinalForm('m') == OrdinalForm::prefixed) {
            const auto& o = ord('m');
            plain.openings.push_back(
                concat({blockOpening("ordinal"), insert(o(1).substr(0, o(1).size() - card('n')(1).size()))}));
        }
        // A cardinal before a noun, in the noun's gender (the field the context adds).
        for (const char g : {'m', 'f'}) {
            if (!cardinal.count(g)) continue;
            ends[g].openings.push_back(blockOpening("cardinal"));
            ends[g].closings.emplace_back(readField("gender", cross(accept(std::string(1, g)), "")), 0.0F);
        }
        if (traits.code == "es" || traits.code == "fr") {
            // Millions (masculine) of a noun or currency: "de", in French "d'" before a vowel or h.
            // The money opening joins this group with the masculine currencies.
            auto& millions = ends['m'];
            millions.closings.emplace_back(readField("of", ofNoun()), 0.0F);
            std::vector<StringMapEntry> names;
            for (const auto& currency : traits.currencies) names.push_back({currency.code, ofName(currency.many)});
            millions.closings.emplace_back(
                concat({readField("of", cross(accept("true"), "")), readField("currency", stringMap(names))}), 0.0F);
        }
        // Money: the plural name after the amount, then the cents.
        std::map<char, std::vector<StringMapEntry>> names;
        std::vector<StringMapEntry> silent, singularNames;
        for (const auto& c : traits.currencies) {
            names[key(c.gender)].push_back({c.code, sep + c.many});
            silent.push_back({c.code, ""});
        }
        for (auto& [g, list] : names) {
            auto& end = ends[g];
            end.openings.push_back(blockOpening("money"));
            if (traits.spaced) {
                end.closings.emplace_back(concat({readField("currency", stringMap(list)), optional(cents())}), kPlural);
                if (traits.code == "en") {
                    // A scale word before the plural name: one point five million dollars.
                    std::vector<StringMapEntry> scales;
                    for (const auto& scale : kEnglishScales) scales.push_back({scale, " " + scale});
                    end.closings.emplace_back(
                        concat({readField("scale", stringMap(scales)), readField("currency", stringMap(list))}), 0.0F);
                }
            } else {
                // The name follows the whole amount: after the integer, or after the fraction.
                end.closings.emplace_back(readField("currency", stringMap(list)), 0.0F);
                end.closings.emplace_back(concat({readField("currency", stringMap(silent)), readFraction(),
                                                  readField("minor", stringMap(list))}),
                                          0.0F);
            }
        }
        // Measures: a prefix field first (ja, zh), the plural unit name last.
        std::vector<StringMapEntry> prefixes, many;
        for (const auto& u : traits.units) {
            prefixes.push_back({u.written, u.prefix});
            many.push_back({u.written, u.many.empty() ? "" : sep + u.many});
        }
        auto& measure = ends[key(traits.unitGender)];
        measure.openings.push_back(
            concat({blockOpening("measure"), unitsPrefixed() ? readField("unit", stringMap(prefixes)) : accept("")}));
        measure.closings.emplace_back(readField("units", stringMap(many)), traits.spaced ? kPlural : 0.0F);
        return ends;
    }

    // Readings of the fields that the words around a number add (gender, of, counted).
    std::vector<Fst> verbalizeContext() {
        std::vector<Fst> forms;
        const std::string& c = traits.code;
        if (c == "zh") {
            // 2 counted: 两个, 两元, 两公里.
            const Fst two = concat(
                {readField("integer", cross(accept("2"), "两")), readField("counted", cross(accept("true"), ""))});
            forms.push_back(concat({blockOpening("cardinal"), readSign(), two, blockClosing()}));
            std::vector<StringMapEntry> names, prefixes, unitNames;
            for (const auto& currency : traits.currencies) names.push_back({currency.code, currency.many});
            for (const auto& u : traits.units) {
                prefixes.push_back({u.written, u.prefix});
                unitNames.push_back({u.written, u.many});
            }
            forms.push_back(readBlock("money", concat({two, readField("currency", stringMap(names))})));
            forms.push_back(readBlock("measure", concat({readField("unit", stringMap(prefixes)), two,
                                                         readField("units", stringMap(unitNames))})));
            forms.push_back(readBlock("telephone", readField("digits", digits())));
        }
        if (c == "ja") forms.push_back(readBlock("telephone", readField("digits", digits())));
        return forms;
    }

    std::vector<Fst> verbalizeNumbers() {
        std::vector<Fst> forms = verbalizeContext();
        for (auto& [g, end] : numberEnds()) {
            forms.push_back(concat({unionOf(std::move(end.openings)), readSign(), readField("integer", integer(g)),
                                    optional(readFraction()), weightedUnion(std::move(end.closings)), blockClosing()}));
        }
        if (!traits.spaced) return forms;
        // The singular: "1" (and "0" where zero takes the singular) with the singular name.
        for (const auto& c : traits.currencies) {
            forms.push_back(
                readBlock("money", concat({traits.code == "en" ? readSign() : accept(""), singularInteger(c.gender),
                                           readField("currency", stringMap({{c.code, sep + c.one}})),
                                           c.minorOne.empty() ? accept("") : optional(cents())})));
        }
        std::vector<StringMapEntry> one;
        for (const auto& u : traits.units) one.push_back({u.written, u.one.empty() ? "" : sep + u.one});
        std::vector<StringMapEntry> prefixes;
        for (const auto& u : traits.units) prefixes.push_back({u.written, u.prefix});
        forms.push_back(readBlock(
            "measure", concat({unitsPrefixed() ? readField("unit", stringMap(prefixes)) : accept(""),
                               traits.code == "en" ? readSign() : accept(""), singularInteger(traits.unitGender),
                               traits.zeroIsSingular ? optional(readFraction()) : accept(""),
                               readField("units", stringMap(one))})));
        if (traits.code == "en") {
            // A measure used as an adjective, its unit named after the number only: a five
            // kilometer run, in the singular.
            forms.push_back(readBlock("measure", concat({readSign(), readField("integer", integer('n')),
                                                         optional(readFraction()), readField("units", stringMap(one)),
                                                         readField("adjective", cross(accept("true"), ""))})));
        }
        return forms;
    }

    Fst verbalizeOrdinal() {
        std::vector<Fst> forms;
        if (ordinalForm('m') != OrdinalForm::prefixed)
            forms.push_back(readBlock("ordinal", readField("integer", ordinalReader('m'))));
        if (ordinal.count('f')) {
            forms.push_back(readBlock(
                "ordinal", concat({readField("integer", ordinalReader('f')), remove(accept("feminine: \"true\" "))})));
        }
        if (ordinal.count('n')) {
            forms.push_back(readBlock(
                "ordinal", concat({readField("integer", ordinalReader('n')), remove(accept("inflection: \"n\" "))})));
        }
        return unionOf(std::move(forms));
    }

    // The singular reading: "1" (and "0" where zero takes the singular), in the gender.
    Fst singularInteger(char g) const {
        std::vector<StringMapEntry> entries{{"1", card(g)(1)}};
        if (traits.zeroIsSingular) entries.push_back({"0", card(g)(0)});
        return readField("integer", stringMap(entries));
    }

    Fst verbalizeTime() {
        const std::string& c = traits.code;
        const char g = c == "es" || c == "fr" ? 'f' : (c == "de" ? 'm' : 'n');
        const auto& hourWords = card(g);
        const Fst hours = readField(
            "hours", wordMap([&](int n) { return c == "zh" && n == 2 ? std::string("两") : hourWords(n); }, 0, 23));
        const auto& n = card('n');
        const auto minuteWords = [&](int m) { return n(m); };
        const auto minutes = [&](int first, int last, std::string_view before, std::string_view after) {
            std::vector<StringMapEntry> entries;
            for (int m = first; m <= last; ++m) {
                char text[3] = {static_cast<char>('0' + m / 10), static_cast<char>('0' + m % 10), 0};
                entries.push_back({text, std::string(before) + minuteWords(m) + std::string(after)});
            }
            return readField("minutes", stringMap(entries));
        };
        const auto zero = [&](std::string_view words) { return readField("minutes", cross(accept("00"), words)); };
        if (c == "en") {
            std::vector<StringMapEntry> ohs;
            for (int m = 1; m <= 9; ++m) ohs.push_back({"0" + std::to_string(m), " oh " + n(m)});
            const Fst suffix = readField("suffix", stringMap({{"am", " a m"}, {"pm", " p m"}}));
            const Fst clock = unionOf({concat({readField("minutes", stringMap(ohs))}), minutes(10, 59, " ", "")});
            const Fst withSuffix =
                unionOf({concat({zero(""), suffix}), concat({readField("minutes", stringMap(ohs)), suffix}),
                         concat({minutes(10, 59, " ", ""), suffix})});
            std::vector<StringMapEntry> secondWords{{"00", ""}, {"01", " and one second"}};
            for (int v = 2; v <= 59; ++v)
                secondWords.push_back(
                    {std::string(v < 10 ? "0" : "") + std::to_string(v), " and " + n(v) + " seconds"});
            const Fst seconds = readField("seconds", stringMap(secondWords));
            // A full hour of the day's first half is said o'clock, of the second half as the
            // twenty-four hour clock says it: seventeen hundred.
            const auto hoursOf = [&](int first, int last) {
                return readField("hours", wordMap([&](int h) { return hourWords(h); }, first, last));
            };
            const Fst fullHour =
                unionOf({concat({hoursOf(0, 12), zero(" o'clock")}), concat({hoursOf(13, 23), zero(" hundred")})});
            return readBlock("time",
                             unionOf({concat({fullHour, optional(seconds)}),
                                      concat({hours, unionOf({clock, withSuffix, concat({clock, seconds})})})}));
        }
        if (c == "de") return readBlock("time", concat({hours, unionOf({zero(" Uhr"), minutes(1, 59, " Uhr ", "")})}));
        if (c == "es")
            return readBlock("time", concat({hours, unionOf({zero(" en punto"), minutes(1, 59, " y ", "")})}));
        if (c == "fr") {
            const Fst frHours = readField(
                "hours", wordMap([&](int h) { return hourWords(h) + (h <= 1 ? " heure" : " heures"); }, 0, 23));
            return readBlock("time", concat({frHours, unionOf({zero(""), minutes(1, 59, " ", "")})}));
        }
        if (c == "hi")
            return readBlock("time", concat({hours, unionOf({zero(" बजे"), minutes(1, 59, " बजकर ", " मिनट")})}));
        if (c == "ja") return readBlock("time", concat({hours, unionOf({zero("時"), minutes(1, 59, "時", "分")})}));
        return readBlock("time", concat({hours, unionOf({zero("点"), minutes(1, 59, "点", "分")})}));
    }

    Fst verbalizeDate() {
        const std::string& c = traits.code;
        const auto months = monthNames(c == "ja" || c == "zh" ? "en" : c);
        const auto& n = card('n');
        const Fst monthName =
            readField("month", wordMap([&](int m) { return months[static_cast<std::size_t>(m - 1)]; }, 1, 12));
        const Fst monthNumber = readField("month", wordMap([&](int m) { return n(m) + "月"; }, 1, 12));
        const auto dayWith = [&](const std::function<std::string(int)>& words) {
            return readField("day", wordMap(words, 1, 31));
        };
        std::vector<std::pair<Fst, float>> yearForms;
        if (c == "hi") {
            // Hindi reads the years 1100 to 1999 in hundreds: उन्नीस सौ निन्यानबे.
            yearForms.emplace_back(wordMap(
                                       [&](int y) {
                                           if (y < 1100 || y > 1999) return n(y);
                                           return n(y / 100) + " सौ" + (y % 100 == 0 ? "" : " " + n(y % 100));
                                       },
                                       1000, 2999),
                                   0.0F);
        } else if (year) {
            yearForms.emplace_back(wordMap([&](int y) { return (*year)(y); }, 1000, 2999), 0.0F);
        } else {
            yearForms.emplace_back(reader('n'), 0.0F);
        }
        const Fst yearWords = compacted(weightedUnion(std::move(yearForms)));
        const auto yearField = [&](std::string_view after) {
            return readField("year", concat({yearWords, insert(after)}));
        };
        const auto sp = [](Fst f) { return concat({insert(" "), std::move(f)}); };
        // A year on its own, after a cue word (zh: before 年).
        const Fst yearAlone = readBlock("date", yearField(c == "ja" || c == "zh" ? "年" : ""));
        if (c == "en") {
            const Fst spoken = concat({monthName, sp(dayWith([&](int d) { return ord('m')(d); })), sp(yearField(""))});
            // The ISO date's block, whose fields come in every order, this one among them.
            return unionOf({yearAlone, readBlock("date", spoken), candidateBlock("date", spoken)});
        }
        if (c == "de") {
            const Speller r(c, "%spellout-ordinal-r");
            const auto& weak = ord('n');
            return unionOf(
                {yearAlone,
                 readBlock("date", concat({dayWith([&](int d) { return r(d); }), sp(monthName), sp(yearField(""))})),
                 readBlock("date", concat({dayWith([&](int d) { return weak(d); }),
                                           remove(accept("inflection: \"n\" ")), sp(monthName), sp(yearField(""))}))});
        }
        if (c == "es") {
            return readBlock("date", concat({dayWith([&](int d) { return n(d); }), insert(" de "), monthName,
                                             insert(" de "), yearField("")}));
        }
        if (c == "fr") {
            return readBlock("date", concat({dayWith([&](int d) { return d == 1 ? ord('m')(1) : n(d); }), sp(monthName),
                                             sp(yearField(""))}));
        }
        if (c == "hi") {
            return unionOf({yearAlone, readBlock("date", concat({dayWith([&](int d) { return n(d); }), sp(monthName),
                                                                 sp(yearField(""))}))});
        }
        Fst full =
            readBlock("date", concat({yearField("年"), monthNumber, dayWith([&](int d) { return n(d) + "日"; })}));
        // Japanese classify writes no year on its own.
        return c == "ja" ? full : unionOf({yearAlone, std::move(full)});
    }

    // en: the words of the numbers belowThousand reads: the hundreds, then one copy each of the
    // words for 1 to 9 and 10 to 99, with or without hundreds before them. A map of every number
    // would be several times the size, and fractions and scores take four readers. Refuses
    // (throws) where ICU does not compose so.
    const Fst& smallReader() {
        if (smallNumbers) return *smallNumbers;
        const Speller& n = card('n');
        std::vector<StringMapEntry> hundreds, units, tens;
        for (int h = 1; h <= 9; ++h) {
            hundreds.push_back({std::to_string(h), n(100 * h)});
            for (int v = 0; v <= 99; ++v) {
                const std::string composed = n(100 * h) + (v == 0 ? "" : " " + n(v));
                if (composed != n(100 * h + v)) {
                    throw std::invalid_argument("composition of " + std::to_string(100 * h + v) + " gives " + composed +
                                                ", ICU " + n(100 * h + v));
                }
            }
        }
        for (int v = 1; v <= 9; ++v) units.push_back({std::to_string(v), n(v)});
        for (int v = 10; v <= 99; ++v) tens.push_back({std::to_string(v), n(v)});
        const Fst hundred = stringMap(hundreds);
        smallNumbers = unionOf({
            stringMap({{"0", n(0)}}),
            concat({hundred, cross(accept("00"), "")}),
            concat({optional(concat({hundred, cross(accept("0"), " ")})), stringMap(units)}),
            concat({optional(concat({hundred, insert(" ")})), stringMap(tens)}),
        });
        return *smallNumbers;
    }
    // en: one half, three quarters, five sixteenths; after a whole number "a" stands for one:
    // one and a half, two and three quarters.
    Fst verbalizeFraction() {
        std::vector<StringMapEntry> one, many;
        for (const int d : kEnglishDenominators) {
            const std::string word = d == 2 ? "half" : d == 4 ? "quarter" : ord('m')(d);
            one.push_back({std::to_string(d), " " + word});
            many.push_back({std::to_string(d), " " + (d == 2 ? std::string("halves") : word + "s")});
        }
        for (int d = 11; d < 100; ++d) {
            if (std::find(kEnglishDenominators.begin(), kEnglishDenominators.end(), d) != kEnglishDenominators.end())
                continue;
            one.push_back({std::to_string(d), " " + ord('m')(d)});
        }
        // ICU says "one hundredth", "one thousandth": the numerator says the "one". Any other
        // denominator from 100 on is said whole, in the plural with an s: three one hundred firsts.
        std::string power = "100";
        for (int digits = 3; digits <= kEnglishWholeDenominatorDigits; ++digits, power += "0") {
            std::string word = ord('m')(std::stoll(power));
            if (word.rfind("one ", 0) == 0) word = word.substr(4);
            one.push_back({power, " " + word});
            many.push_back({power, " " + word + "s"});
        }
        std::vector<Fst> counts;
        for (int digits = 3; digits <= kEnglishWholeDenominatorDigits; ++digits) {
            std::vector<Fst> run{byteRange('1', '9')};
            for (int i = 1; i < digits; ++i) run.push_back(byteRange('0', '9'));
            counts.push_back(concat(std::move(run)));
        }
        const Fst whole = concat(
            {insert(" "), compose(unionOf(std::move(counts)), *composedOrdinalReader(ord('m'), card('n'), scheme()))});
        // The listed words first: a power of ten read whole would say its "one" twice.
        std::vector<std::pair<Fst, float>> single, plural;
        single.emplace_back(stringMap(one), 0.0F);
        single.emplace_back(whole, kPlural);
        plural.emplace_back(stringMap(many), 0.0F);
        plural.emplace_back(concat({whole, insert("s")}), kPlural);
        const Fst singleName = weightedUnion(std::move(single));
        const Fst pluralName = weightedUnion(std::move(plural));
        const auto parts = [&](std::string_view article) {
            std::vector<std::pair<Fst, float>> forms;
            forms.emplace_back(
                concat({readField("numerator", cross(accept("1"), article)), readField("denominator", singleName)}),
                0.0F);
            forms.emplace_back(concat({readField("numerator", reader('n')), readField("denominator", pluralName)}),
                               kPlural);
            return weightedUnion(std::move(forms));
        };
        return unionOf(
            {readBlock("fraction", parts("one")),
             readBlock("fraction", concat({readField("integer", smallReader()), insert(" and "), parts("a")}))});
    }
    // en: three to two.
    Fst verbalizeRange() {
        return readBlock("range",
                         concat({readField("from", smallReader()), insert(" to "), readField("to", smallReader())}));
    }
    // en: a telephone number's groups digit by digit, a comma between them.
    Fst verbalizeEnglishTelephone() const {
        return readBlock("telephone",
                         readField("digits", concat({digits(), star(concat({cross(accept(" "), ", "), digits()}))})));
    }

    Fst verbalize() {
        const Fst word = readField("word", plus(utf8Char()));
        std::vector<Fst> forms = verbalizeNumbers();
        if (traits.code == "en") {
            forms.push_back(verbalizeFraction());
            forms.push_back(verbalizeRange());
            forms.push_back(verbalizeEnglishTelephone());
        }
        forms.push_back(word);
        forms.push_back(verbalizeOrdinal());
        forms.push_back(verbalizeTime());
        forms.push_back(verbalizeDate());
        return finished(unionOf(std::move(forms)));
    }
};

// Post-processing: the spacing inside brackets that the verbalizers leave; words untouched.
Fst postProcess() {
    std::vector<std::pair<Fst, float>> steps;
    steps.emplace_back(utf8Char(), kChunkChar);
    for (const auto& [from, to] :
         std::vector<std::pair<std::string, std::string>>{{"( ", "("}, {" )", ")"}, {"[ ", "["}, {" ]", "]"}}) {
        steps.emplace_back(cross(accept(from), to), kChunkChar);
    }
    return finished(star(weightedUnion(std::move(steps))));
}

}  // namespace

LanguageGrammars buildLanguage(std::string_view code) {
    Builder builder(code);
    LanguageGrammars grammars{builder.classify(), builder.verbalize(), Fst()};
    if (code == "en" || code == "hi") grammars.post = postProcess();
    return grammars;
}

std::int64_t cardinalLimit(std::string_view code) { return GroupScheme{traitsFor(code).widths}.limit(); }
std::int64_t ordinalLimit(std::string_view code) { return Builder(code).ordinalLimit(); }

}  // namespace textnorm::grammargen
