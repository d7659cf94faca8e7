// The stored grammars of the seven languages, run through the C entry point: golden tables of
// every item kind, ICU's spell-out as the oracle for integers and ordinals, and words without
// numbers coming back as they were.
#include "sidecar/native/text_processing/src/fst/driver.hpp"
#include "sidecar/native/text_processing/src/fst/engine.hpp"
#include "sidecar/native/text_processing/src/fst/store.hpp"
#include "sidecar/native/text_processing/textnorm.h"
#include "sidecar/native/text_processing/tools/grammargen/Limits.hpp"
#include "sidecar/native/text_processing/tools/grammargen/Spell.hpp"
#include "tests/support/ChildProcess.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <unicode/rbnf.h>
#include <utility>
#include <vector>

namespace textnorm::fst {
namespace {

// The result is copied before textnorm_free_string gives the buffer back, so the order of the
// steps matters. A null from the entry point becomes the text "(null)", since building a
// std::string from a null pointer is undefined; a table then shows a plain mismatch.
std::string run(const std::string& text, const char* language) {
    char* out = textnorm_tn_fst(text.c_str(), language);
    std::string result = out == nullptr ? "(null)" : out;
    textnorm_free_string(out);
    return result;
}

using Table = std::vector<std::pair<std::string, std::string>>;

void expectTable(const char* language, const Table& table) {
    for (const auto& [input, expected] : table) EXPECT_EQ(run(input, language), expected) << language << ": " << input;
}

// Dates with slashes are read month first: 7/4/1990 is July fourth here, while the Spanish and
// French tables read the same text as the seventh of April. €0.01 drops its empty main unit and is
// "one cent". 9:00 takes "o'clock", 14:05 an "oh" before the single digit. The last row pins that
// runs of spaces shrink to one.
TEST(FstGrammarsEnglish, GoldenTable) {
    expectTable("en", {
                          {"We sold 1,234 of 2 million -17 items.",
                           "We sold one thousand two hundred thirty four of two million minus seventeen items."},
                          {"It rose 3.75 times, to 0.5.", "It rose three point seven five times, to zero point five."},
                          {"The 1st, 2nd, 3rd, 11th, 21st and 112th.",
                           "The first, second, third, eleventh, twenty first and one hundred twelfth."},
                          {"Pay $1, $2.05, 3 USD, €0.01, £10 or ₹1.",
                           "Pay one dollar, two dollars and five cents, three dollars, one cent, ten "
                           "pounds or one rupee."},
                          {"It is 1 km, 2.5 kg, 1 l, 20°C, 100% and 90 km/h away.",
                           "It is one kilometer, two point five kilograms, one liter, twenty degrees Celsius, one "
                           "hundred percent and ninety "
                           "kilometers per hour away."},
                          {"At 9:00, 14:05, 7:45 pm and 12:00 AM.",
                           "At nine o'clock, fourteen oh five, seven forty five p m and twelve a m."},
                          {"Born 7/4/1990, due 12/31/2005.",
                           "Born July fourth nineteen ninety, due December thirty first two thousand five."},
                          // A date no calendar has is read digit by digit, each group apart.
                          {"Filed 2024-03-15, 1999-1-9 and 2024-13-01 or 3024-01-01.",
                           "Filed March fifteenth twenty twenty four, January ninth nineteen ninety nine and "
                           "two zero two four, one three, zero one or three zero two four, zero one, zero one."},
                          // Leading zeros and numbers beyond the whole readings: digit by digit.
                          {"Code 0042 and 1234567890123 (13 digits).",
                           "Code zero zero four two and one two three four five six seven eight nine zero one two "
                           "three (thirteen digits)."},
                          {"The 22th and 1,5 stay.", "The 22th and 1,5 stay."},  // not numbers of English
                          {"Hello,   world!  \"quoted\" text", "Hello, world! \"quoted\" text"},
                      });
}

// The marks swap roles against English: 1.234 is a whole number and 0,5 a decimal. The word for
// one follows the noun, as in "ein Euro" but "eine Rupie". After "Am" the ordinals end in -en, so
// "1. und 21. Mai" gives "ersten und einundzwanzigsten".
TEST(FstGrammarsGerman, GoldenTable) {
    expectTable("de",
                {
                    {"Es waren 1.234 von -17 und 21 Gästen.",
                     "Es waren eintausendzweihundertvierunddreißig von minus siebzehn und einundzwanzig Gästen."},
                    {"2400 und 1000000 und 2000000", "zweitausendvierhundert und eine Million und zwei Millionen"},
                    {"Er trank 0,5 Liter.", "Er trank null Komma fünf Liter."},
                    {"Am 1. und 21. Mai.", "Am ersten und einundzwanzigsten Mai."},
                    {"Das kostet 1 €, 2,05 €, 1 ₹, 21 ₹, 3 USD oder £10.",
                     "Das kostet ein Euro, zwei Euro und fünf Cent, eine Rupie, einundzwanzig Rupien, drei Dollar oder "
                     "zehn Pfund."},
                    {"Es sind 1 km, 2,5 kg, 1 l, 20 °C, 100% und 90 km/h.",
                     "Es sind ein Kilometer, zwei Komma fünf Kilogramm, ein Liter, zwanzig Grad Celsius, einhundert "
                     "Prozent und "
                     "neunzig Kilometer pro Stunde."},
                    {"Um 9:00 und 14:05 Uhr.", "Um neun Uhr und vierzehn Uhr fünf."},
                    {"Geboren am 7.4.1990.", "Geboren am siebten April neunzehnhundertneunzig."},
                    {"Nummer 0042.", "Nummer null null vier zwei."},
                });
}

// A count of 21 shortens to "veintiún" before "invitados" and becomes "veintiuna" before "libras".
// For ordinals the mark decides: 21º is "vigésimo primero" and 21.ª "vigésima primera", with or
// without a point before the mark.
TEST(FstGrammarsSpanish, GoldenTable) {
    expectTable(
        "es",
        {
            {"Hay 1.234 de -17 y 21 invitados, 500 en total.",
             "Hay mil doscientos treinta y cuatro de menos diecisiete y veintiún invitados, quinientos en total."},
            {"Bebió 0,5 litros.", "Bebió cero coma cinco litros."},
            {"El 1º, la 1ª, el 21º y la 21.ª.", "El primero, la primera, el vigésimo primero y la vigésima primera."},
            {"Cuesta 1 €, 2,05 €, 1 £, 21 £, 3 USD o $10.",
             "Cuesta un euro, dos euros con cinco céntimos, una libra, veintiuna libras, tres dólares o diez dólares."},
            {"Son 1 km, 21 km, 2,5 kg, 1 l, 20 °C, 100% y 90 km/h.",
             "Son un kilómetro, veintiún kilómetros, dos coma cinco kilogramos, un litro, veinte grados Celsius, cien "
             "por "
             "ciento y noventa kilómetros por hora."},
            {"A las 1:00, 9:00 y 14:05.", "A las una en punto, nueve en punto y catorce y cinco."},
            {"Nació el 7/4/1990.", "Nació el siete de abril de mil novecientos noventa."},
        });
}

// A space and a full stop both group thousands, so "1 234" and "1.234" must read alike. 80 keeps
// the s of "quatre-vingts" and 81 loses it. One agrees with its noun: "un euro" but "une livre".
TEST(FstGrammarsFrench, GoldenTable) {
    expectTable(
        "fr",
        {
            {"Il y a 1 234 ou 1.234 et -17, 71, 80, 81 et 99 invités.",
             "Il y a mille deux cent trente-quatre ou mille deux cent trente-quatre et moins dix-sept, "
             "soixante-et-onze, "
             "quatre-vingts, quatre-vingt-un et quatre-vingt-dix-neuf invités."},
            {"Il a bu 0,5 litre.", "Il a bu zéro virgule cinq litre."},
            {"Le 1er, la 1re, le 2e et le 21e.", "Le premier, la première, le deuxième et le vingt-et-unième."},
            {"Cela coûte 1 €, 2,05 €, 1 £, 21 £, 3 USD ou 10 $.",
             "Cela coûte un euro, deux euros et cinq centimes, une livre, vingt-et-une livres, trois dollars ou dix "
             "dollars."},
            {"Il y a 1 km, 2,5 kg, 1 l, 20 °C, 100% et 90 km/h.",
             "Il y a un kilomètre, deux virgule cinq kilogrammes, un litre, vingt degrés Celsius, cent pour cent et "
             "quatre-vingt-dix kilomètres par heure."},
            {"À 1:00, 9:00 et 14:05.", "À une heure, neuf heures et quatorze heures cinq."},
            {"Né le 7/4/1990.", "Né le sept avril dix-neuf-cent quatre-vingt-dix."},
        });
}

// Large numbers group by lakh and crore: 100000 is "एक लाख" and 10000000 "एक करोड़". The last
// number, 999999999, is one below this language's limit and so the largest read whole. Money
// changes its noun with the count, "रुपया" for one and "रुपये" for two.
TEST(FstGrammarsHindi, GoldenTable) {
    expectTable("hi",
                {
                    {"कुल 1,234 और -17 और 99 लोग।", "कुल एक हज़ार दो सौ चौंतीस और ऋण सत्रह और निन्यानबे लोग।"},
                    {"0.5 लीटर", "शून्य दशमलव पाँच लीटर"},
                    {"1ला, 2रा, 21वाँ, 21वीं", "पहला, दूसरा, इक्कीसवाँ, इक्कीसवीं"},
                    {"1 ₹, 2.05 ₹, $1, 3 USD, €10", "एक रुपया, दो रुपये और पाँच पैसे, एक डॉलर, तीन डॉलर, दस यूरो"},
                    {"1 km, 2.5 kg, 20 °C, 100% और 90 km/h",
                     "एक किलोमीटर, दो दशमलव पाँच किलोग्राम, बीस डिग्री सेल्सियस, एक सौ प्रतिशत और नब्बे किलोमीटर प्रति घंटा"},
                    {"9:00 और 14:05", "नौ बजे और चौदह बजकर पाँच मिनट"},
                    {"7/4/1990 को", "सात अप्रैल उन्नीस सौ नब्बे को"},
                    {"100000 और 10000000 और 999999999",
                     "एक लाख और एक करोड़ और निन्यानबे करोड़ निन्यानबे लाख निन्यानबे हज़ार नौ सौ निन्यानबे"},
                });
}

// Numbers group by four digits: 123456789012 splits into 1234, 5678 and 9012, joined by 億 and 万.
// Some units move in front of the number, so 20°C is 摂氏二十度 and 90km/h begins with 時速.
TEST(FstGrammarsJapanese, GoldenTable) {
    expectTable("ja", {
                          {"合計1,234個と-17と0.5です。", "合計千二百三十四個とマイナス十七と〇点五です。"},
                          {"第1回と第21回。", "第一回と第二十一回。"},
                          {"$1、€2.05、¥100、3 USD。", "一ドル、二点〇五ユーロ、百円、三ドル。"},
                          {"1km、2.5kg、20°C、100%、90km/h。",
                           "一キロメートル、二点五キログラム、摂氏二十度、百パーセント、時速九十キロメートル。"},
                          {"9:00と14:05。", "九時と十四時五分。"},
                          {"1990/7/4と2024-12-25。", "千九百九十年七月四日と二千二十四年十二月二十五日。"},
                          {"10000と100000000と123456789012", "一万と一億と千二百三十四億五千六百七十八万九千十二"},
                      });
}

// The sign ¥ is read as 元 here and as 円 in Japanese, and JPY gives 日元. Percent goes before the
// number, as in 百分之一百. Years are read digit by digit, 1990 as 一九九〇, where the Japanese table reads
// a whole number. 两 also appears inside a number: 12000 is 一万两千.
TEST(FstGrammarsChinese, GoldenTable) {
    expectTable(
        "zh", {
                  {"共1,234个，-17和0.5。", "共一千二百三十四个，负十七和〇点五。"},
                  {"第1名和第21名。", "第一名和第二十一名。"},
                  {"$1，€2.05，¥100，3 JPY。", "一美元，二点〇五欧元，一百元，三日元。"},
                  {"1km，2.5kg，20°C，100%，90km/h。", "一公里，二点五公斤，摄氏二十度，百分之一百，每小时九十公里。"},
                  {"9:00和14:05。", "九点和十四点五分。"},
                  {"1990/7/4和2024-12-25。", "一九九〇年七月四日和二〇二四年十二月二十五日。"},
                  {"2000和20000和22000和200000000和12000", "两千和两万和两万两千和两亿和一万两千"},
              });
}

// --- Realistic sentences: readings by the words around a number ---

TEST(FstGrammarsGerman, ReadsSentencesAsNativeSpeakersDo) {
    // The words around a number choose among its readings. 1999 after "Im Jahr" is counted in
    // hundreds; 1 is "ein" before Hund, "eine" before Katze and "eins" in "Kapitel 1". A full stop
    // makes an ordinal before a noun, and its ending follows the word before: "Der dritte", but
    // "am dritten".
    expectTable(
        "de", {
                  {"Im Jahr 1999 zog sie nach Berlin.", "Im Jahr neunzehnhundertneunundneunzig zog sie nach Berlin."},
                  {"Seit 2010 wohnt er hier.", "Seit zweitausendzehn wohnt er hier."},
                  {"Er wurde am 3.5.1987 geboren.", "Er wurde am dritten Mai neunzehnhundertsiebenundachtzig geboren."},
                  {"Wir treffen uns am 15. März im Büro.", "Wir treffen uns am fünfzehnten März im Büro."},
                  {"Vom 1. bis 3. Juni ist zu.", "Vom ersten bis dritten Juni ist zu."},
                  {"Der 3. Platz geht an uns.", "Der dritte Platz geht an uns."},
                  {"Im Garten spielen 1 Hund und 1 Katze.", "Im Garten spielen ein Hund und eine Katze."},
                  {"Um 1 Uhr kommen 21 Gäste.", "Um ein Uhr kommen einundzwanzig Gäste."},
                  {"Lies Kapitel 1.", "Lies Kapitel eins."},
                  {"Lies Kapitel 1", "Lies Kapitel eins"},
                  // Only before the end of the text or of a line is a number with a full
                  // stop a cardinal: the stop ends the sentence.
                  {"Sie wohnt in der Hauptstraße 12.", "Sie wohnt in der Hauptstraße zwölf."},
                  {"Hauptstraße 12.\nDort wohnt sie.", "Hauptstraße zwölf. Dort wohnt sie."},
                  {"Es kamen 1.234 Leute.", "Es kamen eintausendzweihundertvierunddreißig Leute."},
                  {"Einkauf:\n2 Eier\t5 Äpfel", "Einkauf: zwei Eier fünf Äpfel"},
              });
}

TEST(FstGrammarsSpanish, ReadsSentencesAsNativeSpeakersDo) {
    // A round million takes "de" before its noun, as in "un millón de euros"; 1.500.000 does not,
    // because thousands follow the million. Hundreds agree with what they count: "quinientas mil
    // personas", but "doscientos millones de casas", where they count the masculine "millones".
    expectTable("es", {
                          {"Mañana cumple 21 años.", "Mañana cumple veintiún años."},
                          {"Solo vino 1 persona.", "Solo vino una persona."},
                          {"Hay 31 alumnos y 500 personas.", "Hay treinta y un alumnos y quinientas personas."},
                          {"Llegaron 21 personas el 1 de mayo.", "Llegaron veintiuna personas el uno de mayo."},
                          {"El premio es de 1.000.000 €.", "El premio es de un millón de euros."},
                          {"Viven 3.000.000 personas allí.", "Viven tres millones de personas allí."},
                          {"Lee el capítulo 1.", "Lee el capítulo uno."},
                          {"Somos 21 en total.", "Somos veintiuno en total."},
                          {"Cuesta 21 €.", "Cuesta veintiún euros."},
                          {"Asistieron 500.000 personas.", "Asistieron quinientas mil personas."},
                          {"Son 1.500.000 personas y 200.000.000 casas.",
                           "Son un millón quinientas mil personas y doscientos millones de casas."},
                      });
}

TEST(FstGrammarsFrench, ReadsSentencesAsNativeSpeakersDo) {
    expectTable("fr",
                {
                    {"J'ai 1 sœur et 2 frères.", "J'ai une sœur et deux frères."},
                    {"Il y a 81 marches et 21 pages.", "Il y a quatre-vingt-une marches et vingt-et-une pages."},
                    {"Le budget est de 1 000 000 €.", "Le budget est de un million d'euros."},
                    {"La France compte 67 000 000 habitants.", "La France compte soixante-sept millions d'habitants."},
                    {"Il y a 2 000 000 de personnes.", "Il y a deux millions de personnes."},
                    {"Il a 3 000 000 dollars.", "Il a trois millions de dollars."},
                    {"Rendez-vous à 14h30 ou à 9h.", "Rendez-vous à quatorze heures trente ou à neuf heures."},
                    {"Il fait 25\u00A0°C.", "Il fait vingt-cinq degrés Celsius."},
                    {"Lis le chapitre 1.", "Lis le chapitre un."},
                    {"Il a 21 ans.", "Il a vingt-et-un ans."},
                });
}

TEST(FstGrammarsChinese, ReadsSentencesAsNativeSpeakersDo) {
    // A year of four digits before 年 is read digit by digit, but 3年 is a span of three years. 2
    // becomes 两 before 个 or 元 and in 2点; it stays 二 after 第, in 2月 and in 22个. Telephone numbers
    // are read digit by digit, and the hyphen of 0571-88888888 goes.
    expectTable("zh", {
                          {"公司成立于2024年。", "公司成立于二〇二四年。"},
                          {"我买了2个苹果，花了2元。", "我买了两个苹果，花了两元。"},
                          {"下午2点开会，人口增加了2万。", "下午两点开会，人口增加了两万。"},
                          {"只要¥2，走2km。", "只要两元，走两公里。"},
                          {"请拨打13812345678。", "请拨打一三八一二三四五六七八。"},
                          {"电话0571-88888888", "电话〇五七一八八八八八八八八"},
                          // Readings that stay: ordinals, months, tens, degrees, decimals.
                          {"第2名在2月有22个，2°C，2.5元。", "第二名在二月有二十二个，摄氏二度，二点五元。"},
                          {"他跑了3年。", "他跑了三年。"},
                      });
}

TEST(FstGrammarsJapanese, ReadsSentencesAsNativeSpeakersDo) {
    // 03-1234-5678 and 2024-12-25 are both digits in three groups joined by hyphens, yet must
    // part: the first loses its hyphens and is read digit by digit, the second becomes a date. In
    // 2万円 the number is half digits and half characters and reads as one amount.
    expectTable("ja", {
                          {"会議は2024年5月3日です。", "会議は二千二十四年五月三日です。"},
                          {"りんごを3個と2万円で買いました。", "りんごを三個と二万円で買いました。"},
                          {"午後2時に第3章を読む。", "午後二時に第三章を読む。"},
                          {"電話は03-1234-5678です。", "電話は〇三一二三四五六七八です。"},
                          {"気温は20°Cで、湿度は10%です！", "気温は摂氏二十度で、湿度は十パーセントです！"},
                          {"携帯090-1234-5678、2024-12-25。", "携帯〇九〇一二三四五六七八、二千二十四年十二月二十五日。"},
                          // Written without spaces: white space between items goes.
                          {"参加者：\n12人", "参加者：十二人"},
                      });
}

TEST(FstGrammarsHindi, ReadsSentencesAsNativeSpeakersDo) {
    // 1999 occurs twice: before में it is a year, counted in hundreds, and before लोग a count in
    // thousands. In "9:00 बजे" the text already has the word that the reading of 9:00 would add,
    // so it must come out once.
    expectTable("hi", {
                          {"कक्षा में २१ छात्र हैं।", "कक्षा में इक्कीस छात्र हैं।"},
                          {"आबादी 15,00,000 है।", "आबादी पन्द्रह लाख है।"},
                          {"वह 1999 में पैदा हुआ।", "वह उन्नीस सौ निन्यानबे में पैदा हुआ।"},
                          {"सन् 1947 में", "सन् उन्नीस सौ सैंतालीस में"},
                          {"सुबह 9:00 बजे मिलेंगे।", "सुबह नौ बजे मिलेंगे।"},
                          {"वह 10वीं कक्षा में है।", "वह दसवीं कक्षा में है।"},
                          {"कुल 1999 लोग आए।", "कुल एक हज़ार नौ सौ निन्यानबे लोग आए।"},
                      });
}

TEST(FstGrammarsEnglish, ReadsSentencesAsNativeSpeakersDo) {
    // 1998 is a year after "in" and a count before "units". The last rows hold a line feed, a tab,
    // a carriage return with a line feed, and a no-break space: each must come out as one plain
    // space, without keeping the number next to it from being read.
    expectTable("en", {
                          {"The company was founded in 1998.", "The company was founded in nineteen ninety eight."},
                          {"Since 2010, prices rose.", "Since twenty ten, prices rose."},
                          {"We sold 1998 units.", "We sold one thousand nine hundred ninety eight units."},
                          {"Ingredients:\n2 eggs", "Ingredients: two eggs"},
                          {"Total:\t5 items\r\n6 boxes", "Total: five items six boxes"},
                          {"Width\u00A040 cm", "Width forty centimeters"},
                      });
}

TEST(FstGrammarsEnglish, ReadsFractionsScoresTelephoneNumbersAndScaledMoney) {
    // The same signs serve fractions, scores, ranges and telephone numbers, so these rows fix
    // which shape wins. A whole number joins a fraction over spaces, "1 1/2" as "one and a half",
    // but not over a line break. Money with a scale word puts the currency last, as in "one point
    // five million dollars". In the last row the groups have other lengths than a telephone
    // number's, or mixed separators, and the text stays.
    expectTable(
        "en",
        {
            {"1/2, 3/4, 2/3, 1/8, 5/16, 9/10, 7/64 and 63/64.",
             "one half, three quarters, two thirds, one eighth, five sixteenths, nine tenths, seven sixty fourths and "
             "sixty three sixty fourths."},
            {"Add 999 5/6 or 0 1/2.", "Add nine hundred ninety nine and five sixths or zero and a half."},
            {"Take (1/3) or 1 1/2 or 2 3/4 or 3  1/3 cups.",
             "Take (one third) or one and a half or two and three quarters or three and a third cups."},
            // Not in lowest terms, not below one, or of another denominator: dates, ratios, names;
            // one over any denominator is a fraction, and 24/7 a name.
            {"12/25 24/7 6/8 4/4 1/12 1/0 0/2 01/2", "12/25 twenty four seven 6/8 4/4 one twelfth 1/0 0/2 01/2"},
            {"1\n1/2", "one one half"},
            {"$1.5 million, $5 billion, €2 thousand, £3.25 trillion and $1,500 million.",
             "one point five million dollars, five billion dollars, two thousand euros, three point two five trillion "
             "pounds and one thousand five hundred million dollars."},
            {"$2 Million and 3 million", "two million dollars and three million"},
            {"It ended 3-2, 0-0, 2–1 and 999-100.",
             "It ended three to two, zero to zero, two to one and nine hundred ninety nine to one hundred."},
            {"1000-2000 05-3 3-2-1 -3", "one thousand to two thousand 05-3 three, two, one minus three"},
            {"Call 555-1234, 555-123-4567, 555.123.4567 or 1-800-555-0199.",
             "Call five five five, one two three four, five five five, one two three, four five six seven, five "
             "five five, one two three, four five six seven or one, eight zero zero, five five five, zero one nine "
             "nine."},
            {"Dial (555) 123-4567 now.", "Dial five five five, one two three, four five six seven now."},
            // Only round ends make a range of a telephone number's shape, but after a dialling verb,
            // whose numbers joined to the dialled one are dialled too; names and models only where
            // they are names; an article before any other score keeps the score.
            {"Call 555-1000, 550-1000 or 550-1234.",
             "Call five five five, one zero zero zero, five five zero, one zero zero zero or five five zero, one "
             "two three four."},
            {"Write 555-1000, 550-1000 or 550-1234.",
             "Write five five five, one zero zero zero, five hundred fifty to one thousand or five five zero, one "
             "two three four."},
            {"Open 9-11 daily, the 3-2 win, a 40-50 split, 3/100 and 1/100.",
             "Open nine to eleven daily, the three to two win, a forty to fifty split, three hundredths and one "
             "hundredth."},
            {"Call 911, 10-20% or 1-2%.", "Call nine one one, ten to twenty percent or one to two percent."},
            {"5551-234 55-51234 555-12345 555-123.4567", "5551-234 55-51234 555-12345 555-123.4567"},
        });
}

// --- The oracle: ICU's own spell-out, with the documented rewrites ---

std::string icu(const char* language, const char* ruleSet, std::int64_t number) {
    // Yields the expected value in the oracle tests. A null ruleSet leaves the formatter on the
    // rule set it starts with, which the tests use for cardinals; a name such as
    // "%spellout-ordinal" switches it.
    UErrorCode status = U_ZERO_ERROR;
    icu::RuleBasedNumberFormat format(icu::URBNF_SPELLOUT, icu::Locale(language), status);
    if (ruleSet != nullptr) format.setDefaultRuleSet(icu::UnicodeString(ruleSet), status);
    // One check covers both calls above: ICU functions return early when the status they are
    // handed already holds a failure, so an error in the constructor is still there to be seen.
    EXPECT_TRUE(U_SUCCESS(status)) << language << " " << (ruleSet ? ruleSet : "");
    icu::UnicodeString text;
    format.format(static_cast<int64_t>(number), text);
    std::string out;
    text.toUTF8String(out);
    // The generator's documented rewrites of ICU's words: soft hyphens out, English hyphens as
    // spaces, Chinese 两 for a leading two of 千, 万 and 亿, the Hindi nasal after वी.
    return grammargen::cleanReading(language, std::move(out));
}

// Japanese and Chinese fall through to the last line, with 第 before the digits. A language added
// to kOracle needs a branch here unless it writes its ordinals in that way too.
std::string ordinalWritten(const std::string& language, std::int64_t n) {
    const auto digits = std::to_string(n);
    if (language == "en") {
        const auto lastTwo = n % 100;
        const auto last = n % 10;
        // The last two digits go first, because 11, 12 and 13 break the rule of the last digit:
        // 112 gives 12 and so "112th", while 121 gives 21, passes on and ends as "121st".
        if (lastTwo >= 11 && lastTwo <= 13) return digits + "th";
        return digits + (last == 1 ? "st" : last == 2 ? "nd" : last == 3 ? "rd" : "th");
    }
    if (language == "de") return digits + ". Mal";  // before the end, the stop ends the sentence
    if (language == "es") return digits + "º";
    if (language == "fr") return digits + (n == 1 ? "er" : "e");
    if (language == "hi") return digits + "वाँ";
    return "第" + digits;
}

// Numbers spread over every digit count below the limit.
std::vector<std::int64_t> randomNumbers(std::mt19937_64& random, std::int64_t first, std::int64_t limit, int count) {
    std::vector<std::int64_t> numbers;
    int maxDigits = 0;
    for (std::int64_t l = limit - 1; l > 0; l /= 10) ++maxDigits;
    for (int i = 0; i < count; ++i) {
        std::int64_t top = 1;
        // The number of digits is drawn before the value. A single draw below 1,000,000,000,000
        // would give eleven or twelve digits in about 99 of 100 cases and leave short numbers
        // almost untested.
        const int digits = 1 + static_cast<int>(random() % static_cast<unsigned>(maxDigits));
        for (int d = 0; d < digits; ++d) top *= 10;
        // top is 10 to the power of digits, so 2 digits draw from 0 to 99. The lesser of top and
        // limit matters for a limit that is no power of ten: with 5,000 and 4 digits, top is
        // 10,000 and the draw stops at 4,999.
        const auto value = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(std::min(top, limit)));
        // Lifts small draws to the first number allowed, so a 0 becomes 1 where ordinals are asked
        // for.
        numbers.push_back(std::max(first, value));
    }
    // The edges: the smallest and the largest whole reading, and round numbers at every scale.
    numbers.push_back(first);
    numbers.push_back(limit - 1);
    for (std::int64_t p = 10; p < limit; p *= 10) numbers.push_back(p);
    return numbers;
}

struct OracleCase {
    const char* language;
    const char* ordinalSet;
};

const std::vector<OracleCase> kOracle = {
    {"de", "%spellout-ordinal"},           {"en", "%spellout-ordinal"},           {"es", "%spellout-ordinal-masculine"},
    {"fr", "%spellout-ordinal-masculine"}, {"hi", "%spellout-ordinal-masculine"}, {"ja", "%spellout-ordinal"},
    {"zh", "%spellout-ordinal"},
};

TEST(FstGrammarsOracle, IntegersReadAsIcuSpellsThem) {
    // A fixed seed gives the same numbers on every run, whatever the standard library, because the
    // standard sets the engine's sequence and the code takes remainders instead of using a
    // distribution. The languages draw from one engine in turn, so a change to kOracle or to the
    // count shifts the numbers of the languages that follow.
    std::mt19937_64 random(20240521);
    for (const auto& c : kOracle) {
        const auto limit = grammargen::cardinalLimit(c.language);
        for (const auto n : randomNumbers(random, 0, limit, 60)) {
            EXPECT_EQ(run(std::to_string(n), c.language), icu(c.language, nullptr, n)) << c.language << " " << n;
        }
        // Beyond the limit the digits are read one by one.
        const std::string beyond = std::to_string(limit);
        // The limit is a power of ten, so its digits are a one followed by zeros: for
        // 1,000,000,000 the expected text is the word for one and nine times the word for zero.
        // LimitsAreTheDocumentedOnes pins the limits; one such as 5,000 would need another
        // expected text here.
        std::string digits = icu(c.language, nullptr, 1);
        const std::string zero = icu(c.language, nullptr, 0);
        const bool spaced = std::string(c.language) != "ja" && std::string(c.language) != "zh";
        for (std::size_t i = 1; i < beyond.size(); ++i) digits += (spaced ? " " : "") + zero;
        EXPECT_EQ(run(beyond, c.language), digits) << c.language;
    }
}

TEST(FstGrammarsOracle, OrdinalsReadAsIcuSpellsThem) {
    std::mt19937_64 random(20240522);
    for (const auto& c : kOracle) {
        const auto limit = grammargen::ordinalLimit(c.language);
        for (const auto n : randomNumbers(random, 1, limit, 60)) {
            // ordinalWritten adds " Mal" to German ordinals. The word is no number and comes back
            // as written, so it has to be added to the expected text as well.
            const std::string after = std::string(c.language) == "de" ? " Mal" : "";
            EXPECT_EQ(run(ordinalWritten(c.language, n), c.language), icu(c.language, c.ordinalSet, n) + after)
                << c.language << " " << n;
        }
    }
}

TEST(FstGrammarsOracle, InflectedOrdinalsReadAsIcuSpellsThem) {
    // before and after are text around the ordinal and are expected back unchanged. mark belongs
    // to the ordinal and goes into its reading: with n at 3 the German case writes "am 3. Mai" and
    // expects "am dritten Mai".
    struct Inflected {
        const char* language;
        const char* ruleSet;
        std::string before, mark, after;
    };
    const std::vector<Inflected> cases = {
        {"de", "%spellout-ordinal-n", "am ", ".", " Mai"},  // after a dative cue: am dritten Mai
        {"hi", "%spellout-ordinal-feminine", "", "वीं", ""},
        {"es", "%spellout-ordinal-feminine", "", "ª", ""},
    };
    std::mt19937_64 random(20240523);
    for (const auto& c : cases) {
        for (const auto n : randomNumbers(random, 1, grammargen::ordinalLimit(c.language), 40)) {
            const std::string written = c.before + std::to_string(n) + c.mark + c.after;
            EXPECT_EQ(run(written, c.language), c.before + icu(c.language, c.ruleSet, n) + c.after) << written;
        }
    }
}

// Scores, fractions after a whole number and their numerators read numbers below 1,000 with a
// reader of their own: every such number, as ICU spells it.
TEST(FstGrammarsOracle, ScoresReadEveryNumberBelowAThousandAsIcuSpellsIt) {
    // Twenty texts of fifty scores pair n with 999 - n, so the numbers 0 to 999 each stand once on
    // the left and once on the right. The first text begins "0-999 1-998". One space parts the
    // scores, and neighbours must not run together.
    for (int first = 0; first < 1000; first += 50) {
        std::string text, expected;
        for (int n = first; n < first + 50; ++n) {
            const int other = 999 - n;
            text.append(text.empty() ? "" : " ").append(std::to_string(n)).append("-").append(std::to_string(other));
            expected.append(expected.empty() ? "" : " ")
                .append(icu("en", nullptr, n))
                .append(" to ")
                .append(icu("en", nullptr, other));
        }
        EXPECT_EQ(run(text, "en"), expected) << text;
    }
}

TEST(FstGrammarsOracle, LimitsAreTheDocumentedOnes) {
    // The limits stand here as literals because the other oracle tests take them from the same
    // functions: a changed limit would move their inputs and expected texts together and could go
    // unnoticed. The first number is for cardinals, the second for ordinals.
    const std::vector<std::tuple<const char*, std::int64_t, std::int64_t>> limits = {
        {"de", 1'000'000'000'000, 1'000'000'000'000},
        {"en", 1'000'000'000'000, 1'000'000'000'000},
        {"es", 1'000'000'000, 1'000},
        {"fr", 1'000'000'000'000, 1'000},
        {"hi", 1'000'000'000, 1'000'000'000},
        {"ja", 1'000'000'000'000, 1'000'000'000'000},
        {"zh", 1'000'000'000'000, 1'000'000'000'000},
    };
    for (const auto& [language, cardinal, ordinal] : limits) {
        EXPECT_EQ(grammargen::cardinalLimit(language), cardinal) << language;
        EXPECT_EQ(grammargen::ordinalLimit(language), ordinal) << language;
    }
}

// --- Words without numbers ---

TEST(FstGrammarsWords, TextWithoutNumbersComesBackUnchanged) {
    // Besides plain words the list holds units, currency signs and number marks such as "km",
    // "USD", "st" and "第", which have a meaning beside a number. With no number next to them they
    // must come back as words.
    const std::vector<std::string> words = {
        "Hello", "world",      "été",  "Straße", "nämlich", "¿Qué?",      "¡Sí!", "l'eau", "it's", "a-b",  "नमस्ते",
        "दुनिया", "こんにちは", "世界", "你好",   "(note)",  "\"quoted\"", "end.", "so,",   "why?", "wow!", "x;",
        "y:",    "km",         "USD",  "%",      "€",       "$",          "st",   "pm",    "Uhr",  "第",   "円",
    };
    // ja, zh: the driver brings back the input's spaces beside ASCII punctuation, so their
    // words here carry none.
    std::vector<std::string> unspacedWords;
    for (const auto& word : words) {
        // The range check has to come before ispunct: bytes of UTF-8 above ASCII may be negative
        // as char, and ispunct is undefined for such values. "a-b" and "¿Qué?" drop out through
        // their ASCII marks, while "été" and "世界" stay.
        if (std::none_of(word.begin(), word.end(), [](char c) { return c > 0x20 && c < 0x7F && std::ispunct(c); }))
            unspacedWords.push_back(word);
    }
    unspacedWords.insert(unspacedWords.end(), {"、", "。", "「引用」", "（注）"});
    std::mt19937_64 random(7);
    const auto spaces = [&] { return std::string(1 + random() % 3, ' '); };
    for (const char* language : {"de", "en", "es", "fr", "hi", "ja", "zh"}) {
        const bool spaced = std::string(language) != "ja" && std::string(language) != "zh";
        for (int round = 0; round < 40; ++round) {
            std::string input = random() % 2 ? spaces() : "";
            std::string expected;
            const auto count = 1 + random() % 8;
            for (std::size_t i = 0; i < count; ++i) {
                const auto& pool = spaced ? words : unspacedWords;
                const auto& word = pool[random() % pool.size()];
                if (i > 0) {
                    input += spaces();
                    // A run of one to three spaces must shrink to one, or to nothing for Japanese
                    // and Chinese: "世界  你好" is expected as "世界你好". Spaces at either end go into
                    // the input alone, as they are dropped.
                    if (spaced) expected += " ";
                }
                input += word;
                expected += word;
            }
            if (random() % 2) input += spaces();
            EXPECT_EQ(run(input, language), expected) << language << ": [" << input << "]";
        }
    }
}

// --- Number-like text: every item the classify grammar writes is spoken ---

struct Grammars {
    const char* code;
    const Grammar& (*classify)();
    const Grammar& (*verbalize)();
};

TEST(FstGrammarsItems, EveryTaggedItemOfNumberLikeTextIsSpoken) {
    const std::vector<Grammars> languages = {
        {"de", de::CLASSIFY, de::VERBALIZE}, {"en", en::CLASSIFY, en::VERBALIZE}, {"es", es::CLASSIFY, es::VERBALIZE},
        {"fr", fr::CLASSIFY, fr::VERBALIZE}, {"hi", hi::CLASSIFY, hi::VERBALIZE}, {"ja", ja::CLASSIFY, ja::VERBALIZE},
        {"zh", zh::CLASSIFY, zh::VERBALIZE},
    };
    // The pieces are joined without separators, so chance builds texts such as "$21million" or
    // "第007km/h". Spaces are pieces of their own for that reason.
    const std::vector<std::string> pieces = {
        "0",
        "1",
        "7",
        "21",
        "007",
        "1234567890123456",
        ",",
        ".",
        ":",
        "/",
        "-",
        "−",
        " ",
        "  ",
        "$",
        "€",
        "£",
        "¥",
        "₹",
        "USD",
        "EUR",
        "km",
        "m",
        "°C",
        "%",
        "km/h",
        "st",
        "th",
        "º",
        "ª",
        "e",
        "er",
        "re",
        "वाँ",
        "第",
        "pm",
        "Uhr",
        "(",
        ")",
        "\"",
        "a",
        "é",
        "円",
        "\xC2\xA0",
        // What the readings by context look at: white space, cue words, nouns, measure words.
        "\n",
        "\t",
        "am",
        "Katze",
        "Hund",
        "Jahr",
        "in",
        "de",
        "personas",
        "habitants",
        "个",
        "年",
        "h",
        "२",
        "में",
        "000000",
        "0571-",
        "138",
        // English fractions, scores, telephone numbers and money with a scale word.
        "3/4",
        "555-1234",
        "million",
        "–",
        // English readings by the words around a number: losses, adjectives, names, cues, groups.
        "-$",
        "K",
        "1,500",
        "the",
        "fee",
        "was",
        "Boeing",
        "Room",
        "911",
        "call",
        "code",
        "is",
        "between",
        "2010",
        "years",
        "1/20",
        "3/500",
        "12/10",
        "Rated",
        "12-25-",
        "2023-02-29",
        "kg",
    };
    std::mt19937_64 random(99);
    for (const auto& language : languages) {
        for (int round = 0; round < 60; ++round) {
            std::string text;
            const auto count = 1 + random() % 10;
            for (std::size_t i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
            // Classify and verbalize are two grammars that have to agree: whatever item the first
            // writes, the second must be able to read. The loop checks that agreement alone and
            // does not judge the words.
            const auto tagged = engine::apply(language.classify(), text);
            if (!tagged) continue;  // only spaces
            for (const auto& item : driver::TagParser(*tagged).fields()) {
                bool spoken = false;
                for (const auto& candidate : driver::permute({item})) {
                    if (const auto words = engine::apply(language.verbalize(), candidate)) {
                        // An empty reading counts as not spoken, because the item would vanish
                        // from the text. The break ends the search at the first accepted
                        // candidate, so a later one cannot cover up an empty reading.
                        spoken = !words->empty();
                        break;
                    }
                }
                EXPECT_TRUE(spoken) << language.code << ": [" << text << "] item " << item.name << " of " << *tagged;
            }
        }
    }
}

TEST(FstGrammarsItems, LongDigitRunsAreReadDigitByDigit) {
    const std::string nines(3000, '9');
    std::string expected = "nine";
    for (int i = 1; i < 3000; ++i) expected += " nine";
    EXPECT_EQ(run(nines, "en"), expected);
    std::string commas;
    for (int i = 0; i < 500; ++i) commas += "1,";
    const auto out = run(commas, "en");
    EXPECT_EQ(out, commas);  // not a number of English: the word stays
    // Ordinals beyond the whole readings fall back to their digits too.
    const std::vector<std::tuple<const char*, const char*, const char*>> beyond = {
        {"en", "1000000000000th", "one zero zero zero zero zero zero zero zero zero zero zero zero"},
        {"es", "1234º", "uno dos tres cuatro"},
        {"fr", "1000e", "un zéro zéro zéro"},
        {"de", "1000000000000. Mal", "eins null null null null null null null null null null null null Mal"},
        {"zh", "第1000000000000", "第一〇〇〇〇〇〇〇〇〇〇〇〇"},
    };
    // The ordinal mark or ending goes along with the ordinal reading, so "1234º" gives the same
    // words as its digits alone; 第 stays, and so does the word "Mal". The Spanish and French rows
    // need just four digits, as ordinals there are read whole below 1,000.
    for (const auto& [language, input, expected] : beyond) EXPECT_EQ(run(input, language), expected) << input;
}

TEST(FstGrammarsLongText, GoesThroughInPiecesThatReadAsTheWhole) {
    struct Case {
        const char* language;
        std::string sentence;
        std::string separator;  // between sentences, in the input and in the expected output
    };
    const Case cases[] = {
        {"en", "Item 7 costs $5.25 on 12/05/2024.", " "},
        {"de", "Am 3. Mai kostet es 1.234,5 km.", " "},
        {"zh", "\u4ef7\u683c\u662f 1,234 \u5143\u3002", ""},
    };
    for (const Case& c : cases) {
        // One sentence read alone is the standard, and the long text must give it 120 times over.
        // A cut inside "3. Mai" or "1.234,5" that changed the reading would break the match.
        const std::string one = run(c.sentence, c.language);
        std::string text, expected;
        for (int i = 0; i < 120; ++i) {
            text += (i ? c.separator : "") + c.sentence;
            expected += (i ? c.separator : "") + one;
        }
        // Without enough length the text would not be cut and the test would prove nothing. The
        // English sentence has 33 bytes, so 120 of them with their spaces come to 4,079.
        ASSERT_GT(text.size(), 2 * driver::kMaxSegmentBytes);
        EXPECT_EQ(run(text, c.language), expected) << c.language;
    }
    // A long word is not cut below the word limit; beyond it, at a character boundary, joined as
    // the language joins items.
    std::string letters;
    // é takes two bytes, so this word has 3,000 bytes without a space to cut at. A cut at an odd
    // byte would split a character.
    for (int i = 0; i < 1500; ++i) letters += "\u00e9";
    EXPECT_EQ(run(letters, "fr"), letters);
    // Past the word bound the run is cut, yet it has to read as one: the pieces are joined with
    // the same space that parts the digits, so no seam shows.
    const std::string nines(driver::kMaxWordBytes + 100, '9');
    std::string spoken = "nine";
    for (std::size_t i = 1; i < nines.size(); ++i) spoken += " nine";
    EXPECT_EQ(run(nines, "en"), spoken);
}

// A language's grammars through the driver, with the given piece bounds.
std::string readWithBounds(const std::string& code, const std::string& text, const driver::PieceBounds& bounds) {
    struct Grammars {
        const char* code;
        const Grammar& (*classify)();
        const Grammar& (*verbalize)();
        const Grammar& (*post)();
        const char* joiner;
    };
    static const Grammars all[] = {
        {"de", de::CLASSIFY, de::VERBALIZE, nullptr, " "},  {"en", en::CLASSIFY, en::VERBALIZE, en::POST, " "},
        {"es", es::CLASSIFY, es::VERBALIZE, nullptr, " "},  {"fr", fr::CLASSIFY, fr::VERBALIZE, nullptr, " "},
        {"hi", hi::CLASSIFY, hi::VERBALIZE, hi::POST, " "}, {"ja", ja::CLASSIFY, ja::VERBALIZE, nullptr, ""},
        {"zh", zh::CLASSIFY, zh::VERBALIZE, nullptr, ""},
    };
    // Cut texts spell long digit runs and copy runs of marks as the library's own calls do.
    static driver::RunReadings runs[std::size(all)];
    // The index ties runs[i] to all[i]. runs is static and outlives the call, and readings of
    // digits differ by language, so the languages must not share an element.
    for (std::size_t i = 0; i < std::size(all); ++i) {
        const Grammars& g = all[i];
        if (code != g.code) continue;
        return driver::normalize(g.classify(), g.verbalize(), g.post ? &g.post() : nullptr, text, g.joiner, bounds,
                                 &runs[i]);
    }
    // Without this failure an unknown code would pass unnoticed: both calls of a comparison would
    // return the empty text and be equal.
    ADD_FAILURE() << "no grammars for " << code;
    return {};
}

TEST(FstGrammarsLongText, ReadsTheSameWholeAndCut) {
    // Bounds far below the real ones cut these texts many times over; far above, never.
    const driver::PieceBounds small{40, 30, 8192};
    // 1U << 30 is 1,073,741,824, far above the length of the texts here, so this reading is the
    // uncut one and serves as the standard for the other.
    const driver::PieceBounds whole{1U << 30, 1U << 30, 1U << 30};
    std::string digits;
    for (int i = 0; i < 12; ++i) digits += "9876543210";
    const std::string zhWords = "\u6211\u4eec\u4eca\u5929\u53bb\u770b\u7535\u5f71";
    const std::string kana = "\u304d\u3087\u3046\u306f\u3044\u3044\u3066\u3093\u304d";
    std::string cjk, kanaRun;
    // Eight characters of three bytes twelve times over make 288 bytes, and the nine kana ten
    // times over 270, both without a space or a sentence end. With a bound of 40 they have to be
    // cut between characters.
    for (int i = 0; i < 12; ++i) cjk += zhWords;
    for (int i = 0; i < 10; ++i) kanaRun += kana;
    const std::vector<std::string> everywhere = {
        digits,
        "a " + digits + " b",
        std::string(150, '!'),
        std::string(70, '(') + "5" + std::string(70, ')'),
        cjk,
        kanaRun,
        cjk + "\u4ef7\u683c\u662f1,234\u5143" + cjk,
        kanaRun + "2024\u5e745\u67083\u65e5" + kanaRun,
    };
    // Cut at white space and sentence ends.
    const std::string sentences = "Item 7 costs $5.25 on 12/05/2024. Call me at 9:30 tomorrow, it is 20 km away.";
    // Here the run of digits touches a word that belongs to it, such as a scale, a currency, a
    // year mark or a prefix. When the run is cut, that word must still be read as it is beside the
    // uncut run.
    const std::vector<std::string> unspaced = {
        digits + "\u4e07",
        digits + "\u5143",
        digits + "\u5186",
        digits + "\u5e74",
        "\u7ea6" + digits + "\u516c\u91cc",
        digits + "\u4ebf\u5186",
        "\u306f" + digits + "\u3067\u3059",
        "\u767e\u5206\u4e4b" + digits,
        "\u7b2c" + digits,
    };
    // The assertion keeps the comparison from being empty: more than two pieces show that the
    // small bounds did cut the text. It ends this lambda alone, so the loops below go on with the
    // next text. The second argument of pieces is true for the two languages without spaces.
    const auto expectSame = [&](const std::string& code, const std::string& text) {
        ASSERT_GT(driver::pieces(text, code == "ja" || code == "zh", small).size(), 2U) << text;
        EXPECT_EQ(readWithBounds(code, text, small), readWithBounds(code, text, whole)) << code << ": " << text;
    };
    for (const char* code : {"de", "en", "es", "fr", "hi", "ja", "zh"}) {
        for (const auto& text : everywhere) expectSame(code, text);
    }
    for (const char* code : {"de", "en", "es", "fr", "hi", "ja", "zh"}) expectSame(code, sentences);
    for (const char* code : {"ja", "zh"}) {
        for (const auto& text : unspaced) expectSame(code, text);
    }
}

// Sentences whose numbers read by the words around them, cut at every segment bound from the
// longest sentence up: a cut at "15. " or between a number and its cue word or noun would read
// them otherwise.
TEST(FstGrammarsLongText, CutsWhereNoReadingSpans) {
    // The numbers here depend on a neighbour: "15." on "März", 1999 on "Im Jahr", "1.000.000 €" on
    // the noun behind it. A seam between the two could leave pieces that read well on their own
    // and yet give other words.
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"de", "Wir treffen uns am 15. März im Büro. Im Jahr 1999 kamen 21 Gäste. Es kamen 1 Hund und 1 Katze. "
               "Er wurde am 3.5.1987 geboren. Vom 1. bis 3. Juni ist zu."},
        {"es", "Hay 31 alumnos y 500 personas aquí. El premio es de 1.000.000 € en total. Mañana cumple 21 años ya. "
               "Viven 3.000.000 personas allí mismo."},
        {"fr", "Le budget est de 1 000 000 € au total. J'ai 1 sœur et 81 marches ici. "
               "La France compte 67 000 000 habitants. Rendez-vous à 14h30 demain."},
        {"en", "The company was founded in 1998 here. Since 2010 prices rose a lot. We sold 1998 units today. "
               "On May 3, 2024 the ticket cost $12.50 there."},
        {"hi", "वह 1999 में पैदा हुआ था और आबादी 15,00,000 है और कक्षा में २१ छात्र हैं और सन् 1947 में"},
    };
    // Without sentence ends, long stretches of words lie between the numbers: the cut falls there.
    const std::string esWords = " en la clase de la mañana con todos sus libros abiertos sobre la mesa de madera mientras "
                                "la profesora explica la lección del día con mucha calma";
    const std::string frWords = " dans la petite ville au bord de la mer où les enfants jouent sur la plage pendant que "
                                "leurs parents lisent le journal du matin";
    const std::vector<std::pair<const char*, std::string>> unended = {
        {"es", "Hay 31 alumnos" + esWords + " y 500 personas" + esWords + " y 1.000.000 €" + esWords},
        {"fr", "Il y a 1 000 000 €" + frWords + " et 81 marches" + frWords + " et 1 sœur" + frWords},
    };
    // No sentence end is near in these texts, so the bounds start higher, at 80, and run to 140 in
    // steps of 3: 21 bounds for each text, which try the cut at different places.
    for (const auto& [code, text] : unended) {
        const std::string whole = readWithBounds(code, text, {1U << 30, 1U << 30, 1U << 30});
        for (std::size_t segment = 80; segment <= 140; segment += 3) {
            const driver::PieceBounds bounds{segment, 30, 8192};
            EXPECT_EQ(readWithBounds(code, text, bounds), whole) << code << " cut within " << segment << " bytes";
        }
    }
    for (const auto& [code, text] : texts) {
        const std::string whole = readWithBounds(code, text, {1U << 30, 1U << 30, 1U << 30});
        for (std::size_t segment = 64; segment <= 112; segment += 3) {
            const driver::PieceBounds bounds{segment, 30, 8192};
            // Guards against a bound under which the text stays whole and the comparison proves
            // nothing. false fits the five languages of this table, which write spaces.
            ASSERT_GT(driver::pieces(text, false, bounds).size(), 1U) << code;
            EXPECT_EQ(readWithBounds(code, text, bounds), whole) << code << " cut within " << segment << " bytes";
        }
    }
}

TEST(FstGrammarsLongText, DigitRunsAreCutOnlyBeyondEveryWholeNumber) {
    // The limit itself can have one digit more than the largest number read whole:
    // 1,000,000,000,000 has 13, its predecessor 12. If a limit grew past kWholeNumberDigits, a
    // number still read whole could be cut in two.
    for (const char* code : {"de", "en", "es", "fr", "hi", "ja", "zh"}) {
        EXPECT_LE(std::to_string(grammargen::cardinalLimit(code)).size(), driver::kWholeNumberDigits) << code;
        EXPECT_LE(std::to_string(grammargen::ordinalLimit(code)).size(), driver::kWholeNumberDigits) << code;
    }
}

// Texts that once took gigabytes and minutes, read in a child process that is killed beyond a
// memory or time limit: each must come back whole and right.
TEST(FstGrammarsLongText, HostileTextsReadInBoundedMemory) {
    struct Case {
        const char* language;
        std::string text;
        std::string expected;
    };
    const auto repeated = [](std::string_view unit, std::size_t times, std::string_view separator = "") {
        std::string text;
        for (std::size_t i = 0; i < times; ++i) (text += i ? separator : "") += unit;
        return text;
    };
    const std::string zhChars = "\u6211\u4eec\u4eca\u5929\u53bb\u770b\u7535\u5f71\u7136\u540e\u5403\u996d";
    const std::string zhText = repeated(zhChars, 225) + "\uff01";
    // The inputs are single runs of digits or marks and one long stretch of characters without
    // spaces, so they offer hardly a natural place to cut. The English case holds 262,144 nines,
    // and its expected text has 1,310,719 bytes.
    const Case cases[] = {
        {"ja", std::string(8192, '9'), repeated("\u4e5d", 8192)},
        {"zh", std::string(8192, '9'), repeated("\u4e5d", 8192)},
        {"zh", std::string(10240, '!'), std::string(10240, '!')},
        {"zh", std::string(10000, '(') + "5" + std::string(10000, ')'),
         std::string(10000, '(') + "\u4e94" + std::string(10000, ')')},
        {"zh", zhText, zhText},
        // A quarter of the megabyte the benchmark reads: the sanitizers make each byte dear here.
        {"en", std::string(1 << 18, '9'), repeated("nine", 1 << 18, " ")},
    };
    // The child inherits what is loaded here, so the growth measured in it comes from reading the
    // texts and not from loading grammars. A language added to the cases belongs in this list too.
    for (const char* code : {"en", "ja", "zh"}) run("1", code);  // grammars loaded before the fork
    const auto result = testsupport::runInChild(
        [&] {
            // The child compares by itself and reports through its exit status, as a gtest failure
            // recorded there would be lost with the process. 0 means that the cases were right, so
            // a wrong one gives its index plus one.
            for (std::size_t i = 0; i < std::size(cases); ++i) {
                if (run(cases[i].text, cases[i].language) != cases[i].expected) return static_cast<int>(i) + 1;
            }
            return 0;
        },
        {.residentGrowthBytes = std::int64_t{1} << 30, .timeout = std::chrono::seconds(600)});
    // The status says something about the readings only if the child ended by itself and was not
    // stopped at 1 GiB of growth or after 600 seconds.
    EXPECT_EQ(result.end, testsupport::ChildOutcome::End::exited);
    EXPECT_EQ(result.status, 0) << "the case that read wrong, from 1";
    std::printf("hostile texts: the child grew by %.0f MiB at its peak\n",
                static_cast<double>(result.peakGrowth) / (1 << 20));
}

TEST(FstGrammarsStore, EmbeddedSetStaysSmall) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < kMemberFileNames.size(); ++i)
        total += store::memberBytes(static_cast<Member>(i)).size();
    // The sizes added up are those of the compressed members, as they are built in. 20U << 20 is
    // 20,971,520 bytes, or 20 MiB.
    EXPECT_LT(total, 20U << 20);
}

}  // namespace
}  // namespace textnorm::fst
