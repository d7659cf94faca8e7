/*
 * Reads the text of a model program into a Program tree by recursive descent, in a single pass
 * without a stored token list. parseProgram caps the size, then a Parser pulls tokens from a
 * Lexer, peeking one token ahead and rewinding to a mark where it needs two. Types, literal shapes
 * and the visibility of names are checked while they are read, and failures carry the line and
 * column. The nesting counters, the operation count and the stack of scopes are shared by the
 * whole descent and bound its recursion and growth.
 */
#include "platform/coreml/runtime/Parser.hpp"

#include "platform/coreml/Half.hpp"
#include "platform/coreml/runtime/Failure.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace coreml::runtime {
namespace {

// `end` is not an error: the lexer returns it, with empty text, as often as it is asked past the
// last token.
enum class TokenKind : uint8_t { identifier, number, text, punct, end };

// The text is a view into the program text and holds the raw characters: a string token keeps its
// quotes and escapes until unescaped() is called on it.
struct Token {
    TokenKind kind = TokenKind::end;
    std::string_view text;
    int line = 1;
    int column = 1;
    size_t offset = 0;

    bool is(std::string_view punct) const { return kind == TokenKind::punct && text == punct; }
    bool isWord(std::string_view word) const { return kind == TokenKind::identifier && text == word; }
};

bool startsName(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// Digits, "@", "." and ":" may continue a name but not start one, so "a.b:0" is a single
// identifier.
bool continuesName(char c) {
    return startsName(c) || (c >= '0' && c <= '9') || c == '@' || c == '.' || c == ':';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads tokens on demand: a program of 64 MiB may hold tens of millions of them.
class Lexer {
public:
    // Line and column are saved along with the offset; going back by the offset alone would make
    // all later messages point to the wrong place.
    struct Mark {
        size_t offset;
        int line;
        int column;
    };

    explicit Lexer(std::string_view text) : text_(text) {}

    Mark mark() const { return {offset_, line_, column_}; }
    void reset(Mark m) {
        offset_ = m.offset;
        line_ = m.line;
        column_ = m.column;
    }
    std::string_view text() const { return text_; }

    // Scans the token and rewinds, so a peek followed by next() reads the same characters twice.
    // It can fail just as next() can.
    Token peek() {
        const Mark m = mark();
        Token t = next();
        reset(m);
        return t;
    }

    Token next() {
        skipBlank();
        Token t;
        t.line = line_;
        t.column = column_;
        t.offset = offset_;
        // The token is still of kind `end` here and already has its position, so a message about a
        // text cut short can say where it stops.
        if (offset_ >= text_.size()) return t;
        const char c = text_[offset_];
        size_t end = offset_ + 1;
        if (startsName(c)) {
            t.kind = TokenKind::identifier;
            while (end < text_.size() && continuesName(text_[end])) ++end;
        } else if (isDigit(c)) {
            t.kind = TokenKind::number;
            end = numberEnd(offset_);
        } else if (c == '"') {
            t.kind = TokenKind::text;
            while (true) {
                // Tested before each character is read. It also catches an `end` that the escape
                // step below has moved past the last character.
                if (end >= text_.size() || text_[end] == '\n') fail(t, "a string is not closed");
                if (text_[end] == '\\') {
                    // Steps over the escaped character as well, so that \" does not close the
                    // string. What the escape means is left to unescaped().
                    end += 2;
                    continue;
                }
                if (text_[end] == '"') break;
                ++end;
            }
            ++end;
        } else if (c == '-' && offset_ + 1 < text_.size() && text_[offset_ + 1] == '>') {
            // Tried before the single marks, where "-" stands alone as a sign: "->" is one token,
            // while "-3" is the two tokens "-" and "3".
            t.kind = TokenKind::punct;
            end = offset_ + 2;
        } else if (std::string_view("()[]{}<>,=;?*-").find(c) != std::string_view::npos) {
            t.kind = TokenKind::punct;
        } else {
            fail(t, std::string("unexpected character '") + (c >= 32 && c < 127 ? std::string(1, c) : "?") + "'");
        }
        t.text = text_.substr(offset_, end - offset_);
        // Columns count bytes, so a two-byte UTF-8 letter inside a string moves what follows it by
        // two.
        column_ += static_cast<int>(end - offset_);
        offset_ = end;
        return t;
    }

    // Static, so that unescaped() can report a fault without a lexer at hand. Unlike the parser's
    // own fail, it adds no operation to the message.
    [[noreturn]] static void fail(const Token& at, const std::string& message) {
        failMalformed("line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " + message);
    }

private:
    // A comment runs up to its newline but does not take it; the next turn of the loop does, which
    // keeps the line count right. The column may lag inside a comment, since the newline sets it
    // back to 1.
    void skipBlank() {
        while (offset_ < text_.size()) {
            const char c = text_[offset_];
            if (c == '\n') {
                ++line_;
                column_ = 1;
                ++offset_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++column_;
                ++offset_;
            } else if (c == '/' && offset_ + 1 < text_.size() && text_[offset_ + 1] == '/') {
                while (offset_ < text_.size() && text_[offset_] != '\n') ++offset_;
            } else {
                break;
            }
        }
    }

    // Finds where a number ends without judging it: "1.2.3" comes out as one token and is refused
    // later, when from_chars stops at the second dot. A sign belongs to the number only directly
    // after an exponent mark, as in "1e-5" or "0x1.8p+1".
    size_t numberEnd(size_t at) const {
        size_t end = at;
        const bool hex = text_.size() > at + 1 && text_[at] == '0' && (text_[at + 1] == 'x' || text_[at + 1] == 'X');
        if (hex) {
            end += 2;
            while (end < text_.size() && (isHexDigit(text_[end]) || text_[end] == '.')) ++end;
            if (end < text_.size() && (text_[end] == 'p' || text_[end] == 'P')) {
                ++end;
                if (end < text_.size() && (text_[end] == '+' || text_[end] == '-')) ++end;
                while (end < text_.size() && isDigit(text_[end])) ++end;
            }
        } else {
            while (end < text_.size() && (isDigit(text_[end]) || text_[end] == '.')) ++end;
            if (end < text_.size() && (text_[end] == 'e' || text_[end] == 'E')) {
                ++end;
                if (end < text_.size() && (text_[end] == '+' || text_[end] == '-')) ++end;
                while (end < text_.size() && isDigit(text_[end])) ++end;
            }
        }
        // "12abc" is no number followed by a name.
        while (end < text_.size() && continuesName(text_[end])) ++end;
        return end;
    }

    // Viewed, not owned: the program text must outlive the lexer and the tokens cut from it.
    std::string_view text_;
    size_t offset_ = 0;
    int line_ = 1;
    int column_ = 1;
};

// The words that can open a type. literalAhead() uses this to tell a literal from the name of a
// value.
bool isTypeKeyword(std::string_view word) {
    return word == "tensor" || word == "state" || word == "tuple" || word == "list" || word == "dict" ||
           elementTypeNamed(word).has_value();
}

// Takes off the quotes and replaces each escape by what it stands for. Escapes not listed are an
// error, not copied as they are.
std::string unescaped(const Token& token) {
    std::string out;
    const std::string_view body = token.text.substr(1, token.text.size() - 2);
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\') {
            out += body[i];
            continue;
        }
        if (++i >= body.size()) Lexer::fail(token, "a string ends in a backslash");
        switch (body[i]) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'u': {
                if (i + 4 >= body.size()) Lexer::fail(token, "a \\u escape is cut short");
                unsigned code = 0;
                const auto [end, error] = std::from_chars(body.data() + i + 1, body.data() + i + 5, code, 16);
                // from_chars stops at the first character that is no hexadecimal digit and would
                // take "12g4" as 0x12; comparing `end` insists on all four.
                if (error != std::errc() || end != body.data() + i + 5) Lexer::fail(token, "a \\u escape is malformed");
                i += 4;
                // UTF-8 of a code unit of the Basic Multilingual Plane (surrogates kept as they are).
                if (code < 0x80) {
                    out += static_cast<char>(code);
                } else if (code < 0x800) {
                    // Two bytes, for example E9: E9 >> 6 is 3 and gives C3, the low six bits are
                    // 29 and give A9.
                    out += static_cast<char>(0xC0 | (code >> 6));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                } else {
                    // Three bytes, for example 20AC: the top four bits give E2, the middle six 82
                    // and the low six AC.
                    out += static_cast<char>(0xE0 | (code >> 12));
                    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                }
                break;
            }
            default: Lexer::fail(token, std::string("unknown escape \\") + body[i]);
        }
    }
    return out;
}

// An instance reads one text once: program() runs the lexer to its end, and the operation count is
// never set back.
class Parser {
public:
    explicit Parser(std::string_view text) : lexer_(text) {}

    Program program() {
        Program program;
        expectWord("program");
        expect("(");
        const Token version = lexer_.next();
        if (version.kind != TokenKind::number) fail(version, "a program version such as 1.0 is expected");
        program.version = std::string(version.text);
        // Only digits around a single dot pass, so "1.0" is accepted while ".5", "1.", "1e5" and
        // "1.0.0" are malformed. The major part is then compared as text with "1".
        const size_t dot = program.version.find('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == program.version.size() ||
            program.version.find_first_not_of("0123456789.") != std::string::npos ||
            program.version.find('.', dot + 1) != std::string::npos)
            fail(version, "the program version \"" + program.version + "\" is malformed");
        if (program.version.substr(0, dot) != "1")
            unsupported(version, "program version " + program.version + " is newer than this runtime reads");
        expect(")");
        if (lexer_.peek().is("[")) program.attributes = attributes(&program.unreadAttributes);
        expect("{");
        while (!lexer_.peek().is("}")) {
            // A text that ends early does not keep this loop going: function() fails at once when
            // it finds no "func".
            Function f = function();
            if (program.function(f.name)) fail(f.at, "the function \"" + f.name + "\" is defined twice");
            program.functions.push_back(std::move(f));
        }
        expect("}");
        const Token end = lexer_.next();
        if (end.kind != TokenKind::end) fail(end, "text follows the end of the program");
        return program;
    }

private:
    // Holds one level of nesting for as long as it lives. The destructor also runs while a failure
    // unwinds, which matters because attributes() catches some failures and reads on.
    struct Depth {
        Parser& parser;
        Depth(Parser& p, const Token& at) : parser(p) {
            if (++parser.depth_ > kMaxNesting)
                parser.fail(at, "nesting deeper than " + std::to_string(kMaxNesting) + " levels");
        }
        ~Depth() { --parser.depth_; }
    };

    // Puts the position in front of the message and the current operation behind it. Malformed
    // text goes through fail and text this runtime does not implement through unsupported, so a
    // caller can tell the two apart by the failure's kind.
    [[noreturn]] void fail(const Token& at, const std::string& message) const { fail(SourcePosition{at.line, at.column}, message); }
    [[noreturn]] void fail(SourcePosition at, const std::string& message) const {
        failMalformed(where(at) + message + context());
    }
    [[noreturn]] void unsupported(const Token& at, const std::string& message) const {
        failUnsupported(where(SourcePosition{at.line, at.column}) + message + context());
    }
    static std::string where(SourcePosition at) {
        return "model.mil line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": ";
    }
    // The op a message concerns: its type, and its `name` as written on the statement's line.
    std::string context() const {
        // Outside a statement, and in one whose operation has not been read yet, there is nothing
        // to add.
        if (opType_.empty()) return "";
        std::string text = " (in op `" + opType_ + "`";
        // The attributes come last in a statement and are often not parsed yet when it fails, so
        // the name is searched for in the raw text, from the statement's start to the end of that
        // line.
        const std::string_view source = lexer_.text();
        const size_t lineEnd = std::min(source.find('\n', opOffset_), source.size());
        const std::string_view line = source.substr(opOffset_, lineEnd - opOffset_);
        const size_t key = line.find("[name = ");
        if (key != std::string_view::npos) {
            const size_t open = line.find('"', key);
            // With [name = string("add_1")] the first two quotes after the key enclose add_1. A
            // name of 200 bytes or more is left out to keep the message short.
            const size_t close = open == std::string_view::npos ? open : line.find('"', open + 1);
            if (close != std::string_view::npos && close - open < 200)
                text += " \"" + std::string(line.substr(open + 1, close - open - 1)) + "\"";
        }
        return text + ")";
    }

    // Takes the token whether or not it matches, and returns it so that callers can keep its
    // position for later messages.
    Token expect(std::string_view punct) {
        const Token t = lexer_.next();
        if (!t.is(punct)) fail(t, "\"" + std::string(punct) + "\" is expected" + found(t));
        return t;
    }
    void expectWord(std::string_view word) {
        const Token t = lexer_.next();
        if (!t.isWord(word)) fail(t, "\"" + std::string(word) + "\" is expected" + found(t));
    }
    static std::string found(const Token& t) {
        if (t.kind == TokenKind::end) return ", not the end of the text";
        // Cut to 40 bytes, since a string token can be as long as the text.
        return ", not \"" + std::string(t.text.substr(0, 40)) + "\"";
    }
    Token name(const char* what) {
        const Token t = lexer_.next();
        if (t.kind != TokenKind::identifier) fail(t, std::string(what) + " is expected" + found(t));
        return t;
    }

    // --- types ---

    ElementType elementType() {
        // A well-formed name that is not known counts as unsupported, not as malformed.
        const Token t = name("an element type");
        const auto type = elementTypeNamed(t.text);
        if (!type) unsupported(t, "the element type \"" + std::string(t.text) + "\" is unknown");
        return *type;
    }

    int64_t dimension() {
        const Token t = lexer_.next();
        // An open dimension becomes the marker kUnknownDimension. A number cannot come out
        // negative here, because "-" is a token of its own.
        if (t.is("?")) return kUnknownDimension;
        if (t.is("*")) unsupported(t, "a variadic rank does not occur in compiled programs");
        if (t.kind != TokenKind::number) fail(t, "a dimension is expected" + found(t));
        int64_t value = 0;
        const auto [end, error] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), value);
        // The whole token must be used up: "3.5" stops at the dot and "0x10" at the x, and both
        // are refused. A number beyond int64 sets `error`.
        if (error != std::errc() || end != t.text.data() + t.text.size()) fail(t, "the dimension " + std::string(t.text) + " is malformed or too large");
        return value;
    }

    ValueType type() {
        const Token t = name("a type");
        // type() calls itself for states, tuples, lists and dictionaries, so the guard is what
        // bounds the recursion on a deeply nested type.
        Depth depth(*this, t);
        ValueType result;
        if (t.text == "tensor") {
            expect("<");
            result = ValueType::tensor(elementType(), {});
            expect(",");
            expect("[");
            if (!lexer_.peek().is("]")) {
                do {
                    if (result.dimensions.size() >= static_cast<size_t>(kMaxRank))
                        fail(t, "a type of rank above " + std::to_string(kMaxRank));
                    // The comma is consumed only after it has been seen, so the loop leaves the
                    // closing bracket to the expect below. After a comma another dimension must
                    // follow.
                    result.dimensions.push_back(dimension());
                } while (lexer_.peek().is(",") && (lexer_.next(), true));
            }
            expect("]");
            expect(">");
            // Only a shape without open dimensions has an element count. Its failure carries no
            // position, so it is caught and thrown again through fail.
            if (result.isFixed()) {
                try {
                    checkedElementCount(result.dimensions);
                } catch (const RuntimeFailure& e) {
                    fail(t, e.what());
                }
            }
        } else if (t.text == "state") {
            expect("<");
            // Any type is parsed first and then required to be a tensor, which gives a clearer
            // message than a syntax error would.
            ValueType wrapped = type();
            if (!wrapped.isTensor()) fail(t, "a state must wrap a tensor");
            result = ValueType::state(std::move(wrapped));
            expect(">");
        } else if (t.text == "tuple") {
            expect("<");
            result.kind = ValueType::Kind::tuple;
            // An empty tuple type, "tuple<>", is accepted.
            if (!lexer_.peek().is(">")) {
                result.members.push_back(type());
                while (lexer_.peek().is(",")) {
                    lexer_.next();
                    result.members.push_back(type());
                }
            }
            expect(">");
        } else if (t.text == "list") {
            expect("<");
            result.kind = ValueType::Kind::list;
            result.members.push_back(type());
            expect(",");
            // The length of a list is kept as its only dimension and may be open.
            result.dimensions.push_back(dimension());
            expect(">");
        } else if (t.text == "dict") {
            expect("<");
            result.kind = ValueType::Kind::dict;
            // The key type is member 0 and the value type member 1; payload() relies on this
            // order.
            result.members.push_back(type());
            expect(",");
            result.members.push_back(type());
            expect(">");
        } else {
            const auto element = elementTypeNamed(t.text);
            if (!element) unsupported(t, "the type \"" + std::string(t.text) + "\" is unknown");
            result = ValueType::scalar(*element);
        }
        return result;
    }

    // --- literals ---

    // One scalar of an element type, as a double for floats and as an int64 for integers.
    struct Scalar {
        double number = 0;
        int64_t integer = 0;
        float single = 0;  // fp32 read directly, rounding once
    };

    // Reads one value, with its sign as a token of its own, and fills only the fields that match
    // the type: `number` and `single` for floats, `integer` for the rest. store() must be given
    // the same type.
    Scalar scalar(ElementType type) {
        Token t = lexer_.next();
        Scalar s;
        if (type == ElementType::boolean) {
            if (t.isWord("true")) s.integer = 1;
            else if (!t.isWord("false")) fail(t, "true or false is expected" + found(t));
            return s;
        }
        bool negative = false;
        if (t.is("-")) {
            negative = true;
            t = lexer_.next();
        }
        if (isFloat(type)) {
            double value = 0;
            float single = 0;
            if (t.isWord("inf")) {
                value = std::numeric_limits<double>::infinity();
                single = std::numeric_limits<float>::infinity();
            } else if (t.isWord("nan")) {
                value = std::numeric_limits<double>::quiet_NaN();
                single = std::numeric_limits<float>::quiet_NaN();
            } else if (t.kind == TokenKind::number) {
                // Locale-free; from_chars reads hexadecimal without its 0x.
                const bool hex = t.text.size() > 1 && (t.text[1] == 'x' || t.text[1] == 'X');
                const char* begin = t.text.data() + (hex ? 2 : 0);
                const char* end = t.text.data() + t.text.size();
                const auto format = hex ? std::chars_format::hex : std::chars_format::general;
                // Both widths are read from the text itself, since narrowing the double to a float
                // would round a second time.
                const auto [doubleEnd, doubleError] = std::from_chars(begin, end, value, format);
                const auto [floatEnd, floatError] = std::from_chars(begin, end, single, format);
                // A token such as "1.2.3" is taken only up to its second dot, so the end pointer
                // reveals that it is no number.
                if (doubleEnd != end || (doubleError != std::errc() && doubleError != std::errc::result_out_of_range))
                    fail(t, "the number " + std::string(t.text) + " is malformed");
                // Out of range: from_chars leaves the value; the literal is an overflow to infinity or
                // an underflow to zero, as a compiler would have printed neither.
                if (doubleError == std::errc::result_out_of_range) fail(t, "the number " + std::string(t.text) + " is out of range");
                // The number fits a double but not a float, so the double tells which way it went:
                // 1e300 becomes infinity and 1e-300 zero. This is no failure, because the type may
                // be one that does not use `single`.
                if (floatError == std::errc::result_out_of_range)
                    single = std::abs(value) < 1 ? 0.0f : std::numeric_limits<float>::infinity();
                (void)floatEnd;
            } else {
                fail(t, "a number is expected" + found(t));
            }
            // The sign is applied to the finished value, which keeps "-0.0" a negative zero.
            s.number = negative ? -value : value;
            s.single = negative ? -single : single;
            return s;
        }
        if (t.kind != TokenKind::number) fail(t, "an integer is expected" + found(t));
        const char* end = t.text.data() + t.text.size();
        if (type == ElementType::uint64) {
            uint64_t value = 0;
            const auto [stop, error] = std::from_chars(t.text.data(), end, value);
            if (error != std::errc() || stop != end) fail(t, "the integer " + std::string(t.text) + " is malformed or out of range");
            // "-0" is let through; any other negative number is refused.
            if (negative && value != 0) fail(t, "the uint64 -" + std::string(t.text) + " is negative");
            // Values are held as int64, so one above 2^63 - 1 is valid text that cannot be
            // represented here, hence unsupported.
            if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                unsupported(t, "the uint64 " + std::string(t.text) + " exceeds what this runtime holds");
            s.integer = static_cast<int64_t>(value);
        } else {
            // Read without its sign, because the magnitude of the lowest int64, 2^63, does not fit
            // an int64.
            uint64_t magnitude = 0;
            const auto [stop, error] = std::from_chars(t.text.data(), end, magnitude);
            if (error != std::errc() || stop != end) fail(t, "the integer " + std::string(t.text) + " is malformed or out of range");
            const IntegerRange range = integerRange(type);
            // Adding 1 before negating avoids overflow at the lowest int64. For a lowest of -128
            // it gives 127 + 1 = 128, so -128 fits and -129 does not. For a lowest of 0 the cast
            // of -1 plus 1 wraps to 0, so only "-0" fits.
            const bool fits = negative ? magnitude <= static_cast<uint64_t>(-(range.lowest + 1)) + 1
                                       : magnitude <= static_cast<uint64_t>(range.highest);
            if (!fits || (negative && range.lowest == 0 && magnitude != 0))
                fail(t, "the integer " + std::string(negative ? "-" : "") + std::string(t.text) + " is out of the range of " +
                            std::string(elementTypeName(type)));
            // The subtraction is done unsigned, where it wraps instead of overflowing: 2^63 turns
            // into the lowest int64.
            s.integer = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
        }
        return s;
    }

    // Writes one scalar in the form the tensor's storage asks for. The index is not checked, so
    // callers must keep it below the element count.
    static void store(Tensor& tensor, int64_t index, ElementType type, const Scalar& s) {
        switch (tensor.storage()) {
            case Storage::float32:
                if (type == ElementType::fp16)
                    tensor.f32()[index] = platform::halfBitsToFloat(platform::doubleToHalfBits(s.number));
                else if (type == ElementType::fp32)
                    tensor.f32()[index] = s.single;
                else
                    tensor.f32()[index] = static_cast<float>(s.number);
                break;
            case Storage::int32: tensor.i32()[index] = static_cast<int32_t>(s.integer); break;
            case Storage::int64: tensor.i64()[index] = s.integer; break;
            case Storage::boolean: tensor.b8()[index] = static_cast<uint8_t>(s.integer); break;
            case Storage::none: break;
        }
    }

    BlobReference blob(const Token& at, const ValueType& declared) {
        // The reference must say how much data it stands for, which needs a numeric element type
        // and no open dimension.
        if (!declared.isTensor() || declared.element == ElementType::string || !declared.isFixed())
            fail(at, "a BLOBFILE needs a tensor type with fixed dimensions, not " + declared.text());
        expect("(");
        BlobReference reference;
        reference.type = declared;
        bool hasPath = false;
        bool hasOffset = false;
        // Takes the two arguments in either order. The flags send a repeated one to the last
        // branch, where an unknown name ends up as well.
        while (true) {
            const Token key = name("path or offset");
            expect("=");
            ValueType type;
            // Peeked before the literal is read, so that a complaint about the value points to the
            // value and not to what follows it.
            const Token valueAt = lexer_.peek();
            const Value value = literal(type);
            if (key.text == "path" && !hasPath) {
                if (value.kind() != Value::Kind::text) fail(valueAt, "a BLOBFILE path must be a string");
                reference.path = value.text();
                hasPath = true;
            } else if (key.text == "offset" && !hasOffset) {
                if (!value.isTensor() || value.tensor().count() != 1 || !isInteger(value.tensor().type()))
                    fail(valueAt, "a BLOBFILE offset must be an integer");
                const int64_t offset = value.tensor().integers()[0];
                if (offset < 0) fail(valueAt, "a BLOBFILE offset is negative");
                reference.offset = static_cast<uint64_t>(offset);
                hasOffset = true;
            } else {
                fail(key, "a BLOBFILE takes one path and one offset");
            }
            if (lexer_.peek().is(")")) break;
            expect(",");
        }
        expect(")");
        if (!hasPath || !hasOffset) fail(at, "a BLOBFILE needs a path and an offset");
        return reference;
    }

    Value tensorPayload(const Token& at, const ValueType& declared) {
        const Token first = lexer_.peek();
        // Tested first, before any shape is computed or storage made: only the reference is
        // recorded, and the data is not read here.
        if (first.isWord("BLOBFILE")) {
            lexer_.next();
            return Value::blob(blob(first, declared));
        }
        if (!declared.isFixed()) {
            // Open dimensions are allowed in the attributes of programs and functions only, where
            // attributes() sets this flag; an operation's literals need a fixed shape.
            if (!openShapes_) fail(at, "a literal of " + declared.text() + " has no fixed shape");
            return openTensorPayload(at, declared);
        }
        if (declared.element == ElementType::string) {
            if (declared.rank() != 0) unsupported(at, "string tensors of rank above 0 are not implemented");
            const Token t = lexer_.next();
            if (t.kind != TokenKind::text) fail(t, "a string is expected" + found(t));
            return Value(unescaped(t));
        }
        int64_t count = 0;
        try {
            count = checkedElementCount(declared.dimensions);
        } catch (const RuntimeFailure& e) {
            fail(at, e.what());
        }
        // Every element takes at least two characters of the text ("0,"): a shape that the text
        // cannot fill is refused before its storage is made.
        const size_t remaining = lexer_.text().size() - first.offset;
        // With 10 characters left, at most 10 / 2 + 1 = 6 elements are believed; the 1 is for the
        // last element, which needs no comma. The rest of the whole program text counts, so this
        // is a coarse bound, and the exact count is checked below.
        if (count > 1 && static_cast<uint64_t>(count) > remaining / 2 + 1)
            fail(at, "the literal holds fewer elements than its shape " + shapeText(declared.dimensions));
        Tensor tensor = Tensor::make(declared.element, declared.dimensions);
        if (!first.is("[")) {
            // One element may have any rank: a scalar type and a shape of [1, 1] both accept a
            // value without brackets.
            if (count != 1) fail(first, "a bare scalar stands only for a one-element tensor, not " + declared.text());
            store(tensor, 0, declared.element, scalar(declared.element));
            return Value(std::move(tensor));
        }
        // Nested brackets are flattened in row-major order.
        int64_t filled = 0;
        int depth = 0;
        // True after an opening bracket or a comma, false after an element or a closing bracket.
        // This is what refuses "1 2" and "1,,2".
        bool expectElement = true;
        while (true) {
            const Token t = lexer_.peek();
            if (t.is("[")) {
                lexer_.next();
                // The brackets are handled by a loop and not by recursion, so they are counted
                // here and not through Depth.
                if (++depth > kMaxNesting) fail(t, "nesting deeper than " + std::to_string(kMaxNesting) + " levels");
                expectElement = true;
            } else if (t.is("]")) {
                lexer_.next();
                if (--depth == 0) break;
                expectElement = false;
            } else if (t.is(",")) {
                lexer_.next();
                if (expectElement) fail(t, "an element is expected before \",\"");
                expectElement = true;
            } else {
                if (!expectElement) fail(t, "\",\" is expected between elements");
                // Must come before the store, which would otherwise write past the tensor's
                // storage.
                if (filled >= count)
                    fail(t, "the literal holds more elements than its shape " + shapeText(declared.dimensions));
                store(tensor, filled++, declared.element, scalar(declared.element));
                expectElement = false;
            }
        }
        if (filled != count)
            fail(first, "the literal holds " + std::to_string(filled) + " elements, its shape " +
                            shapeText(declared.dimensions) + " " + std::to_string(count));
        return Value(std::move(tensor));
    }

    // A tensor whose type leaves dimensions open takes them from its brackets, nested as deep as
    // its rank, each level's lists of one length.
    Value openTensorPayload(const Token& at, const ValueType& declared) {
        if (declared.element == ElementType::string)
            unsupported(at, "string tensors of rank above 0 are not implemented");
        const size_t rank = declared.dimensions.size();
        // Filled from the inside out, each level by the first of its lists to close. In [[1, 2],
        // [3, 4], [5, 6]] the first inner list sets level 1 to 2, the other two must agree, and
        // the outer list sets level 0 to 3.
        Shape shape(rank, kUnknownDimension);
        std::vector<Scalar> elements;
        std::vector<int64_t> lengths;  // of the lists open at each level
        const Token first = expect("[");
        lengths.push_back(0);
        while (!lengths.empty()) {
            const Token t = lexer_.peek();
            const size_t level = lengths.size() - 1;
            if (t.is("]")) {
                lexer_.next();
                if (shape[level] == kUnknownDimension)
                    shape[level] = lengths[level];
                else if (shape[level] != lengths[level])
                    fail(t, "the lists of a literal of " + declared.text() + " differ in length");
                lengths.pop_back();
                continue;
            }
            // A comma is required before every item but a level's first. After a comma an item
            // must follow, so "[1,]" fails when the bracket is read as a scalar.
            if (lengths[level] > 0) expect(",");
            ++lengths[level];
            // Above the innermost level each item has to be a list, which fixes the nesting to the
            // declared rank.
            if (level + 1 < rank) {
                expect("[");
                lengths.push_back(0);
            } else {
                // The size is not known beforehand, so the number of collected elements is capped
                // while it grows.
                if (elements.size() >= kMaxOpenLiteralElements)
                    fail(t, "a literal of " + declared.text() + " holds more than " +
                                std::to_string(kMaxOpenLiteralElements) + " elements");
                elements.push_back(scalar(declared.element));
            }
        }
        // An empty list leaves the levels below it unseen: they hold nothing.
        for (size_t i = 0; i < rank; ++i) {
            // For a declared shape of [?, 4] the literal "[]" closes only level 0, with length 0.
            // Level 1 then takes its declared 4, and the shape is [0, 4].
            if (shape[i] == kUnknownDimension)
                shape[i] = declared.dimensions[i] == kUnknownDimension ? 0 : declared.dimensions[i];
            if (declared.dimensions[i] != kUnknownDimension && declared.dimensions[i] != shape[i])
                fail(first, "the literal's shape " + shapeText(shape) + " is not " + declared.text());
        }
        Tensor tensor;
        try {
            tensor = Tensor::make(declared.element, shape);
        } catch (const RuntimeFailure& e) {
            fail(at, e.what());
        }
        if (static_cast<size_t>(tensor.count()) != elements.size())
            fail(first, "the literal's shape " + shapeText(shape) + " does not hold its " +
                            std::to_string(elements.size()) + " elements");
        for (size_t i = 0; i < elements.size(); ++i)
            store(tensor, static_cast<int64_t>(i), declared.element, elements[i]);
        return Value(std::move(tensor));
    }

    // Reads the part between a literal's parentheses, guided by the declared type alone: members
    // of dictionaries and tuples do not repeat their types. It calls itself for them, so it holds
    // a level of depth.
    Value payload(const Token& at, const ValueType& declared) {
        Depth depth(*this, at);
        switch (declared.kind) {
            case ValueType::Kind::tensor: return tensorPayload(at, declared);
            case ValueType::Kind::dict: {
                expect("{");
                Value::Entries entries;
                while (!lexer_.peek().is("}")) {
                    if (!entries.empty()) expect(",");
                    // An entry is written {key, value}, so a dictionary of two looks like {{k1,
                    // v1}, {k2, v2}}.
                    const Token open = expect("{");
                    Value key = payload(open, declared.members[0]);
                    expect(",");
                    Value value = payload(open, declared.members[1]);
                    expect("}");
                    entries.emplace_back(std::move(key), std::move(value));
                    if (entries.size() > 1'000'000) fail(open, "a dictionary holds too many entries");
                }
                expect("}");
                return Value::dict(std::move(entries));
            }
            case ValueType::Kind::tuple: {
                // literal() has already taken one parenthesis, so both (a, b) and ((a, b)) are
                // read as the same tuple.
                const bool wrapped = lexer_.peek().is("(");
                if (wrapped) lexer_.next();
                std::vector<Value> items;
                for (size_t i = 0; i < declared.members.size(); ++i) {
                    if (i) expect(",");
                    items.push_back(payload(at, declared.members[i]));
                }
                if (wrapped) expect(")");
                return Value::tuple(std::move(items));
            }
            case ValueType::Kind::list: unsupported(at, "list values are not implemented");
            case ValueType::Kind::state: fail(at, "a state has no literal");
        }
        fail(at, "a literal is expected");
    }

    // Reads a type followed by its value in parentheses and hands the type back through
    // `declared`, for callers that keep it beside the value.
    Value literal(ValueType& declared) {
        const Token at = lexer_.peek();
        Depth depth(*this, at);
        declared = type();
        expect("(");
        Value value = payload(at, declared);
        expect(")");
        return value;
    }

    // Looks at two tokens and rewinds. The word alone would not do, since a value may bear the
    // name of a type; only a following "<" or "(" makes it a literal.
    bool literalAhead() {
        const Lexer::Mark m = lexer_.mark();
        const Token first = lexer_.next();
        const Token second = lexer_.next();
        lexer_.reset(m);
        return first.kind == TokenKind::identifier && isTypeKeyword(first.text) && (second.is("<") || second.is("("));
    }

    // Skips an attribute value this runtime cannot read, up to the "," or "]" that ends it.
    void skipValue() {
        int depth = 0;
        while (true) {
            const Token t = lexer_.peek();
            if (t.kind == TokenKind::end) fail(t, "an attribute is not closed");
            // Returns without taking the separator, which attributes() reads itself. Commas inside
            // brackets do not count, and those inside strings are never seen, since a string is
            // one token.
            if (depth == 0 && (t.is(",") || t.is("]"))) return;
            lexer_.next();
            // Types inside the value hold commas too: angle brackets count as well.
            if (t.is("(") || t.is("[") || t.is("{") || t.is("<")) ++depth;
            if (t.is(")") || t.is("]") || t.is("}") || t.is(">")) --depth;
            if (depth < 0) fail(t, "an attribute is not balanced");
        }
    }

    // With `unread` (program and function attributes), a value that cannot be read is skipped and
    // kept in `unread` with why, never a failure here: only a reader that depends on the attribute
    // knows whether it matters. Their tensors may leave dimensions open (a dictionary of shapes of
    // several ranks).
    Attributes attributes(UnreadAttributes* unread) {
        expect("[");
        Attributes result;
        while (true) {
            const Token key = name("an attribute name");
            expect("=");
            if (unread) {
                // Taken after the "=", so that rewinding leads to the start of the value, from
                // where skipValue() can pass over it.
                const Lexer::Mark m = lexer_.mark();
                const std::string keyText(key.text);
                openShapes_ = true;
                try {
                    ValueType type;
                    result[keyText] = literal(type);
                    const Token after = lexer_.peek();
                    // Checked inside the try on purpose: a value followed by something unexpected
                    // is then treated as unreadable and skipped whole, like one that fails midway.
                    if (!after.is(",") && !after.is("]")) fail(after, "\",\" or \"]\" is expected" + found(after));
                    // A repeated key is allowed here and its last value counts. Erasing it from
                    // the other container keeps each key in just one of the two, readable or
                    // unread.
                    unread->erase(keyText);
                } catch (const RuntimeFailure& e) {
                    lexer_.reset(m);
                    skipValue();
                    result.erase(keyText);
                    unread->insert_or_assign(keyText, e);
                }
                openShapes_ = false;
            } else {
                ValueType type;
                // The attributes of an operation are stricter: a key given twice is an error, and
                // so is a value that cannot be read.
                if (result.contains(std::string(key.text))) fail(key, "the attribute \"" + std::string(key.text) + "\" is given twice");
                result[std::string(key.text)] = literal(type);
            }
            if (lexer_.peek().is("]")) break;
            expect(",");
        }
        expect("]");
        return result;
    }

    // --- names ---

    bool visible(const std::string& n) const {
        // Names of the enclosing scopes count as well, which lets a nested block use values
        // defined around it.
        for (const auto& scope : scopes_)
            if (scope.contains(n)) return true;
        return false;
    }
    void define(const NamedType& named) {
        // Only the innermost scope is checked, so a block may define a name that also exists
        // outside it.
        if (!scopes_.back().insert(named.name).second) fail(named.at, "the name \"" + named.name + "\" is defined twice");
    }

    // Reads a type and then a name, which is also the form of a statement's results; the position
    // kept is that of the type.
    NamedType parameter() {
        const Token at = lexer_.peek();
        NamedType p;
        p.type = type();
        p.name = std::string(name("a parameter name").text);
        p.at = SourcePosition{at.line, at.column};
        return p;
    }

    std::vector<NamedType> parameters() {
        expect("(");
        std::vector<NamedType> result;
        if (!lexer_.peek().is(")")) {
            result.push_back(parameter());
            while (lexer_.peek().is(",")) {
                lexer_.next();
                result.push_back(parameter());
            }
        }
        expect(")");
        return result;
    }

    std::vector<std::string> returned() {
        expect("->");
        expect("(");
        std::vector<std::string> names;
        if (!lexer_.peek().is(")")) {
            while (true) {
                const Token t = name("a returned name");
                // The names are looked up in the scopes as they stand, so this has to run before
                // the scope of the block is dropped.
                if (!visible(std::string(t.text))) fail(t, "the returned name \"" + std::string(t.text) + "\" is not defined");
                names.emplace_back(t.text);
                if (!lexer_.peek().is(",")) break;
                lexer_.next();
            }
        }
        expect(")");
        return names;
    }

    // "{ statements }" in the current scope.
    void body(Block& block) {
        const Token open = expect("{");
        block.at = SourcePosition{open.line, open.column};
        while (!lexer_.peek().is("}")) {
            // Without this test a text that ends here would be reported as a missing statement,
            // not as an open block.
            if (lexer_.peek().kind == TokenKind::end) fail(lexer_.peek(), "a block is not closed");
            block.operations.push_back(statement());
        }
        // Held as long as the model: without the room left by growing.
        block.operations.shrink_to_fit();
        expect("}");
    }

    // Blocks nest on a count of their own, so that a block's types and literals may nest as deep
    // as the function's, whatever the block's depth.
    Block nestedBlock() {
        const Token at = lexer_.peek();
        if (blockDepth_ >= kMaxNesting) fail(at, "blocks nest deeper than " + std::to_string(kMaxNesting) + " levels");
        // Set to zero for the block and put back after it. No guard object is needed, because a
        // failure in here ends the parse: attributes() catches only what happens within a literal.
        const int outerDepth = depth_;
        ++blockDepth_;
        depth_ = 0;
        Block block;
        // Opened before the parameters are defined, so that they belong to the block and vanish
        // with it.
        scopes_.emplace_back();
        if (lexer_.peek().is("(")) {
            block.parameters = parameters();
            for (const auto& p : block.parameters) define(p);
        }
        body(block);
        // Comes before the pop, since a block returns names that are defined in its own scope.
        block.outputs = returned();
        scopes_.pop_back();
        --blockDepth_;
        depth_ = outerDepth;
        return block;
    }

    Binding binding() {
        const Token at = lexer_.peek();
        Binding b;
        b.at = SourcePosition{at.line, at.column};
        // A literal leaves `name` empty, and the visibility check in statement() goes by that to
        // pass over it.
        if (literalAhead()) {
            ValueType type;
            Value value = literal(type);
            b.setLiteral(std::move(value), std::move(type));
        } else {
            b.name = std::string(name("a value name or a literal").text);
        }
        return b;
    }

    Operation statement() {
        // Counted over the whole program, nested blocks and all functions included.
        if (++operations_ > kMaxOperations) fail(lexer_.peek(), "the program holds more than " + std::to_string(kMaxOperations) + " operations");
        const Token start = lexer_.peek();
        Operation op;
        op.at = SourcePosition{start.line, start.column};
        // Cleared so that a fault in the results is not blamed on the operation before; the type
        // is set again once it has been read.
        opType_.clear();
        opOffset_ = start.offset;
        {
            const Lexer::Mark m = lexer_.mark();
            const Token first = lexer_.next();
            const Token second = lexer_.next();
            lexer_.reset(m);
            if (first.kind != TokenKind::identifier) fail(first, "a statement is expected" + found(first));
            // A name directly followed by "(" is an operation without results. Anything else
            // starts with results, as in "tensor<...> x = op(...)", of which there may be several,
            // split by commas.
            if (!second.is("(")) {
                while (true) {
                    NamedType result = parameter();
                    op.results.push_back(std::move(result));
                    if (!lexer_.peek().is(",")) break;
                    lexer_.next();
                }
                expect("=");
            }
        }
        const Token type = name("an operation");
        op.type = std::string(type.text);
        opType_ = op.type;
        // Moves the position from the start of the statement to the operation's own name.
        op.at = SourcePosition{type.line, type.column};
        expect("(");
        if (!lexer_.peek().is(")")) {
            while (true) {
                const Token key = name("an argument name");
                expect("=");
                Argument argument;
                argument.name = std::string(key.text);
                if (op.argument(argument.name)) fail(key, "the argument \"" + argument.name + "\" is given twice");
                if (lexer_.peek().is("(")) {
                    const Token open = lexer_.next();
                    Depth depth(*this, open);
                    // Keeps "x = (a)" apart from "x = a", as both end up with one binding.
                    argument.tuple = true;
                    if (!lexer_.peek().is(")")) {
                        while (true) {
                            if (lexer_.peek().is("(")) unsupported(lexer_.peek(), "nested tuples of arguments are not implemented");
                            argument.bindings.push_back(binding());
                            if (!lexer_.peek().is(",")) break;
                            lexer_.next();
                        }
                    }
                    expect(")");
                    argument.bindings.shrink_to_fit();
                } else {
                    argument.bindings.push_back(binding());
                }
                op.arguments.push_back(std::move(argument));
                if (!lexer_.peek().is(",")) break;
                lexer_.next();
            }
        }
        expect(")");
        op.arguments.shrink_to_fit();
        if (lexer_.peek().is("[")) op.attributes = attributes(nullptr);
        // The name is copied from the attributes only if it is a text; otherwise the operation
        // stays unnamed, which is no error.
        if (const Value* n = op.attribute("name"); n && n->kind() == Value::Kind::text) op.name = n->text();
        // Arguments see what was defined before the op; blocks see that too, plus their own.
        for (const auto& argument : op.arguments)
            for (const auto& b : argument.bindings)
                if (!b.name.empty() && !visible(b.name))
                    fail(b.at, "the name \"" + b.name + "\" is used before its definition");
        // A block's statements name themselves in messages; what follows them concerns this op again.
        const size_t offset = opOffset_;
        while (lexer_.peek().is("(") || lexer_.peek().is("{")) {
            op.blocks.push_back(nestedBlock());
            opType_ = op.type;
            opOffset_ = offset;
        }
        expect(";");
        // The results are defined last, so neither the arguments nor the nested blocks of an
        // operation can refer to them.
        for (const auto& result : op.results) define(result);
        opType_.clear();
        return op;
    }

    Function function() {
        const Token at = lexer_.peek();
        expectWord("func");
        Function f;
        f.at = SourcePosition{at.line, at.column};
        f.name = std::string(name("a function name").text);
        expect("<");
        const Token opset = name("an opset");
        f.opsetText = std::string(opset.text);
        f.opset = opsetNamed(opset.text);
        // 0 is how opsetNamed() reports a tag it does not know.
        if (f.opset == 0) unsupported(opset, "the opset \"" + f.opsetText + "\" is unknown");
        expect(">");
        f.parameters = parameters();
        if (lexer_.peek().is("[")) f.attributes = attributes(&f.unreadAttributes);
        // Each function starts with a single empty scope, so it sees no names of the functions
        // before it.
        scopes_.assign(1, {});
        for (const auto& p : f.parameters) define(p);
        body(f.body);
        // The body gets a copy of the parameters, which gives it the same form as a nested block.
        f.body.parameters = f.parameters;
        f.body.outputs = returned();
        // A semicolon after a function is optional.
        if (lexer_.peek().is(";")) lexer_.next();
        scopes_.clear();
        return f;
    }

    Lexer lexer_;
    // Levels of types, literals and argument tuples open at this moment, counted by Depth and
    // started afresh in each nested block.
    int depth_ = 0;
    int blockDepth_ = 0;
    size_t operations_ = 0;
    // The innermost scope is last. Empty between functions, so define() may only be called while
    // one is being read.
    std::vector<std::unordered_set<std::string>> scopes_;
    std::string opType_;
    // Start of the current statement in the text; context() searches for the operation's name from
    // here.
    size_t opOffset_ = 0;
    bool openShapes_ = false;  // while reading a program or function attribute
};

}  // namespace

// Two families of tags share one numbering: "ios17" and "CoreML7" both give 17. An unknown tag
// gives 0, which no entry uses.
int opsetNamed(std::string_view tag) {
    static constexpr std::pair<std::string_view, int> kTags[] = {
        {"ios15", 15}, {"ios16", 16}, {"ios17", 17}, {"ios18", 18},
        {"CoreML5", 15}, {"CoreML6", 16}, {"CoreML7", 17}, {"CoreML8", 18}, {"CoreML9", 19},
    };
    for (const auto& [name, number] : kTags)
        if (name == tag) return number;
    return 0;
}

Program parseProgram(std::string_view text) {
    // Checked before any reading. The cap also keeps the int line and column counts far from
    // overflow. The text must stay alive for the whole call, since the tokens are views into it.
    if (text.size() > kMaxProgramBytes) failMalformed("model.mil is larger than 64 MiB");
    return Parser(text).program();
}

}  // namespace coreml::runtime
