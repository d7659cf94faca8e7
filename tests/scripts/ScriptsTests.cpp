#include "tests/scripts/ShellRun.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using harness::TempFolder;

const fs::path sourceDir = VOCALITH_SOURCE_DIR;

using scriptstest::quoted;
using scriptstest::Ran;
using scriptstest::run;

// A copy of the script beside a copy of what it reads, so that faults are planted in the copy only.
void copyScript(const TempFolder& folder, const std::string& script) {
    fs::create_directories(folder / "scripts");
    fs::copy_file(sourceDir / "scripts" / script, folder / "scripts" / script);
}

// The spellings check-reads is held to, a table generated from parts. A read is a call form (a
// POSIX open, read or mapping, a C stream function, a file copy of std::filesystem, a system call,
// a file stream, standard input), the way its name is reached, the shape of the line it stands in
// and the folder it is in: each must be refused. A non-read (a write, a member of that name, a name
// of the file's own, a read spelled in a comment or a literal) must pass. A cap is a reader call
// whose cap comes from somewhere: refused unless each value it takes is a named limit. A cell of
// the table is an index into the product of its dimensions; the expected verdict is the row's, as
// the rule states it, whatever the check says.

// The text with each `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

template <class... Parts>
std::string joined(const Parts&... parts) {
    std::string text;
    (text.append(parts), ...);
    return text;
}

// Where a name lives, which decides the ways it can be reached.
enum class Family : std::uint8_t { posix, stdio, filesystem, syscall, stream, input, json, algorithm };

// A call of `name` with `arguments`; "@" in the arguments stands for the qualifier of the family's
// namespace as the way of reaching it spells it ("std::", an alias, or none under a using-directive).
struct CallForm {
    Family family;
    const char* name;
    const char* arguments;
};

constexpr CallForm kReadForms[] = {
    {Family::posix, "open", "path.c_str(), O_RDONLY | O_CLOEXEC"},
    {Family::posix, "open", "path, O_RDWR | O_CREAT, 0600"},
    {Family::posix, "open", "path, flags"},
    {Family::posix, "open64", "path, O_RDONLY"},
    {Family::posix, "openat", "AT_FDCWD, name, O_RDONLY | O_NOFOLLOW"},
    {Family::posix, "openat64", "folder, name, mode"},
    {Family::posix, "read", "fd, buffer, sizeof buffer"},
    {Family::posix, "pread", "descriptor_, buffer.data(), buffer.size(), offset"},
    {Family::posix, "pread64", "fd, buffer, 16, 0"},
    {Family::posix, "readv", "fd, parts, 2"},
    {Family::posix, "preadv", "fd, parts, 2, 0"},
    {Family::posix, "preadv2", "fd, parts, 2, 0, RWF_NOWAIT"},
    {Family::posix, "mmap", "nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0"},
    {Family::posix, "mmap64", "nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0"},
    {Family::stdio, "fopen", "path, \"rb\""},
    {Family::stdio, "fopen", "path.c_str(), mode"},
    {Family::stdio, "fopen64", "path, \"r\""},
    {Family::stdio, "fdopen", "fd, \"r+\""},
    {Family::stdio, "freopen", "path, \"r\", stdin"},
    {Family::stdio, "fread", "buffer, 1, 16, file"},
    {Family::stdio, "fgets", "line, sizeof line, file"},
    {Family::stdio, "fgetc", "file"},
    {Family::stdio, "getc", "stdin"},
    {Family::stdio, "fscanf", "file, \"%d\", &count"},
    {Family::filesystem, "copy_file", "from, to"},
    {Family::filesystem, "copy_file", "from, to, @copy_options::overwrite_existing"},
    {Family::filesystem, "copy", "from, to"},
    {Family::filesystem, "copy", "from, to, @copy_options::recursive"},
    {Family::filesystem, "copy", "from, to, error"},
    {Family::syscall, "syscall", "SYS_openat, AT_FDCWD, path, O_RDONLY"},
    {Family::syscall, "syscall", "SYS_read, fd, buffer, 16"},
    {Family::syscall, "syscall", "__NR_pread64, fd, buffer, 16, 0"},
    {Family::syscall, "syscall", "SYS_openat2, AT_FDCWD, path, &how, sizeof how"},
    {Family::syscall, "syscall", "SYS_mmap, nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0"},
    {Family::syscall, "syscall", "SYS_copy_file_range, in, nullptr, out, nullptr, size, 0"},
    {Family::syscall, "syscall", "number, fd, buffer, 16"},
    {Family::syscall, "syscall", "257, AT_FDCWD, path, O_RDONLY"},
    {Family::stream, "ifstream", "path"},
    {Family::stream, "wifstream", "path, @ios::binary"},
    {Family::stream, "fstream", "path, @ios::in | @ios::out"},
    {Family::stream, "basic_ifstream<char>", "path"},
    {Family::stream, "filebuf", ""},
    {Family::input, "getline", "@cin, line"},
    {Family::input, "getline", "@wcin, line, L';'"},
    {Family::json, "json::parse", "in"},
    {Family::json, "json::parse", "stream"},
};

constexpr CallForm kWriteForms[] = {
    {Family::posix, "open", "path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600"},
    {Family::posix, "open", "path, O_RDONLY | O_DIRECTORY | O_CLOEXEC"},
    {Family::posix, "openat", "folder, name, O_PATH | O_CLOEXEC"},
    {Family::posix, "openat64", "folder, name, O_WRONLY | O_APPEND"},
    {Family::posix, "mmap", "nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0"},
    {Family::posix, "mmap64", "nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANON, -1, 0"},
    {Family::stdio, "fopen", "path, \"w\""},
    {Family::stdio, "fopen", "path.c_str(), \"ab\""},
    {Family::stdio, "freopen", "path, \"w\", stdout"},
    {Family::stdio, "fdopen", "fd, \"we\""},
    {Family::syscall, "syscall", "SYS_gettid"},
    {Family::syscall, "syscall", "SYS_write, fd, buffer, 16"},
    {Family::syscall, "syscall", "__NR_futex, word, FUTEX_WAKE, 1"},
    {Family::stream, "ofstream", "path"},
    {Family::stream, "basic_ofstream<char>", "path, @ios::app"},
    {Family::algorithm, "copy", "begin, end, out"},
    {Family::algorithm, "ranges::copy", "values, out"},
};

// How a name is reached. The members and a class of the file's own reach a function of that name
// that is no read.
enum class Reach : std::uint8_t {
    bare,              // unqualified (under a using-directive where the name is in a namespace)
    global,            // ::name
    qualified,         // std::name, std::filesystem::name
    alias,             // through a namespace alias, or a namespace of the file's own that brings it in
    usingDeclaration,  // using ::name; then called unqualified
    objectMacro,       // a macro that stands for the name
    functionMacro,     // a macro whose body is the call
    variadicMacro,     // a macro whose body calls the name with the macro's arguments
    address,           // a pointer to it, called
    invoke,            // handed to std::invoke
    typeAlias,         // a type alias of the stream type
    memberDot,
    memberArrow,
    ownClass,
};

constexpr const char* kReachNames[] = {
    "bare",           "::",      "std::",       "alias",      "using-declaration", "object macro", "function macro",
    "variadic macro", "pointer", "std::invoke", "type alias", "member .",          "member ->",    "own class"};

bool reachable(Family family, Reach reach) {
    switch (family) {
        case Family::posix:
        case Family::syscall: return reach != Reach::qualified && reach != Reach::typeAlias;
        case Family::stdio: return reach != Reach::typeAlias && reach != Reach::ownClass;
        case Family::filesystem: return reach != Reach::global && reach != Reach::typeAlias;
        case Family::stream:
            return reach == Reach::bare || reach == Reach::qualified || reach == Reach::alias ||
                   reach == Reach::usingDeclaration || reach == Reach::objectMacro || reach == Reach::typeAlias;
        case Family::input:
        case Family::json:
        case Family::algorithm: return reach == Reach::bare || reach == Reach::qualified || reach == Reach::alias;
    }
    return false;
}

bool member(Reach reach) {
    return reach == Reach::memberDot || reach == Reach::memberArrow || reach == Reach::ownClass;
}

// The namespace of a family's names, as a qualifier.
std::string namespaceOf(Family family) {
    switch (family) {
        case Family::posix:
        case Family::syscall: return "::";
        case Family::filesystem: return "std::filesystem::";
        case Family::json: return "nlohmann::";
        default: return "std::";
    }
}

// A call as it stands in a line: what it calls and its arguments, with what comes before the
// function at file scope (`prelude`) and in the function (`setup`).
struct Call {
    std::string prelude;
    std::string setup;
    std::string callee;
    std::string arguments;
};

// The call of `form` reached by `reach`; `id` keeps the names a plant defines its own.
Call reached(const CallForm& form, Reach reach, const std::string& id) {
    const std::string space = namespaceOf(form.family);
    const std::string name = form.name;
    const std::string qualifiedName = joined(space, name);
    Call call;
    std::string qualifier = space;  // what "@" stands for
    switch (reach) {
        case Reach::bare:
            if (form.family == Family::filesystem) call.prelude = "using namespace std::filesystem;\n";
            if (form.family == Family::stream || form.family == Family::input || form.family == Family::algorithm)
                call.prelude = "using namespace std;\n";
            if (form.family == Family::json) call.prelude = "using namespace nlohmann;\n";
            qualifier = form.family == Family::posix || form.family == Family::syscall || form.family == Family::stdio
                            ? space
                            : "";
            call.callee = name;
            break;
        case Reach::global: call.callee = joined("::", name); break;
        case Reach::qualified: call.callee = qualifiedName; break;
        case Reach::alias:
            if (form.family == Family::posix || form.family == Family::syscall) {
                call.prelude = joined("namespace host", id, " {\nusing ::", name, ";\n}\n");
                call.callee = joined("host", id, "::", name);
            } else {
                call.prelude = joined("namespace io", id, " = ", space.substr(0, space.size() - 2), ";\n");
                qualifier = joined("io", id, "::");
                call.callee = joined(qualifier, name);
            }
            break;
        case Reach::usingDeclaration:
            call.setup = joined("using ", qualifiedName.substr(0, qualifiedName.find('<')), ";\n    ");
            call.callee = name;
            break;
        case Reach::objectMacro:
            call.prelude = joined("#define HOST_CALL", id, " ", qualifiedName, "\n");
            call.callee = joined("HOST_CALL", id);
            break;
        case Reach::functionMacro:
            call.prelude =
                joined("#define HOST_CALL", id, "() ", qualifiedName, "(", replaced(form.arguments, "@", space), ")\n");
            call.callee = joined("HOST_CALL", id);
            return call;
        case Reach::variadicMacro:
            call.prelude = joined("#define HOST_CALL", id, "(...) ",
                                  form.family == Family::filesystem ? qualifiedName : name, "(__VA_ARGS__)\n");
            call.callee = joined("HOST_CALL", id);
            break;
        case Reach::address:
            call.setup = joined("auto* const call", id, " = &", qualifiedName, ";\n    ");
            call.callee = joined("call", id);
            break;
        case Reach::invoke:
            call.callee = "std::invoke";
            call.arguments = *form.arguments ? joined(qualifiedName, ", ") : qualifiedName;
            break;
        case Reach::typeAlias:
            call.prelude = joined("using Input", id, " = ", qualifiedName, ";\n");
            call.callee = joined("Input", id);
            break;
        case Reach::memberDot: call.callee = joined("source.", name); break;
        case Reach::memberArrow: call.callee = joined("this->", name); break;
        case Reach::ownClass: call.callee = joined("Own", id, "::", name); break;
    }
    call.arguments += replaced(form.arguments, "@", qualifier);
    return call;
}

// The shapes of the line a call stands in; "E" is the call. The last three split it across lines.
constexpr const char* kShapes[] = {
    "const auto result = E;",
    "E;",
    "return E;",
    "throw E;",
    "if (ready) {\n    } else E;",
    "do E; while (false);",
    "co_return E;",
    "co_yield E;",
    "return not E;",
    "const bool done = ready and E;",
    "ready or E;",
    "(void)(E);",
    "use(ready, (E));",
    "if (E) {\n    }",
    "while ((E) != 0) {\n    }",
    "if (const auto result = E; result) {\n    }",
    "const auto result = ready ? E : other;",
    "if (!E) {\n    }",
    "split after ::",
    "split before (",
    "split arguments",
};
constexpr std::size_t kSplitShapes = 3;

// The line of `call` in `shape`.
std::string shaped(const Call& call, std::size_t shape) {
    const std::size_t splits = std::size(kShapes) - kSplitShapes;
    if (shape < splits) return replaced(kShapes[shape], "E", joined(call.callee, "(", call.arguments, ")"));
    std::string callee = call.callee, arguments = call.arguments;
    if (shape == splits) {
        const std::size_t colons = callee.rfind("::");
        callee = colons == std::string::npos ? joined("\n        ", callee) : callee.insert(colons + 2, "\n        ");
    } else if (shape == splits + 1) {
        callee += "\n        ";
    } else {
        arguments = joined("\n            ", replaced(arguments, ", ", ",\n            "));
    }
    return joined("const auto result = ", callee, "(", arguments, ");");
}

// The folders the check reads, a file planted in one of each library: the platform layers, the
// engine, the native libraries, the toolkit, the sidecar, and a folder the root CMakeLists.txt adds
// later.
constexpr const char* kPlaces[] = {"platform/coreml/runtime",
                                   "platform/crypto",
                                   "tevrin/aec3",
                                   "sidecar/native/tandu-aec",
                                   "sidecar/native/text_processing/src",
                                   "Vocalith/Shared",
                                   "sidecar/Sources/AudioTapCLI",
                                   "newlibrary"};

// A planted file: where, its text, whether the check must refuse it and which cell it is.
struct Plant {
    std::string file;
    std::string text;
    bool refused = false;
    std::string cell;
};

std::string plantText(const std::string& prelude, const std::string& body, const std::string& id) {
    return joined(prelude, "void planted", id, "() {\n    ", body, "\n}\n");
}

// The cells of a table: a count, and the plant of each index.
struct Table {
    std::string name;
    std::uint64_t cells = 0;
    std::function<Plant(std::uint64_t cell, std::mt19937_64& random)> plant;
};

// Each index a coordinate of its dimension, the first varying fastest.
std::vector<std::uint64_t> coordinates(std::uint64_t cell, const std::vector<std::uint64_t>& sizes) {
    std::vector<std::uint64_t> at;
    for (const std::uint64_t size : sizes) {
        at.push_back(cell % size);
        cell /= size;
    }
    return at;
}

// A write shows what it does where its arguments are seen: called by its name however qualified,
// or in the body of a macro. A file stream that only writes is no read however it is named.
bool writeReachable(Family family, Reach reach) {
    if (!reachable(family, reach)) return false;
    if (family == Family::stream || family == Family::algorithm) return true;
    return reach == Reach::bare || reach == Reach::global || reach == Reach::qualified ||
           reach == Reach::functionMacro || (reach == Reach::alias && family == Family::stdio);
}

// A member of a read's name, or a function of that name in a class: a POSIX, system or file system
// name, or a C stream function called through an object (a class qualifying one reads as a namespace
// alias of std, which the check cannot tell apart).
bool memberReachable(Family family, Reach reach) {
    return member(reach) && (family == Family::posix || family == Family::syscall || family == Family::filesystem ||
                             (family == Family::stdio && reach != Reach::ownClass));
}

std::vector<std::pair<const CallForm*, Reach>> pairs(std::span<const CallForm> forms, bool (*valid)(Family, Reach)) {
    std::vector<std::pair<const CallForm*, Reach>> all;
    for (const CallForm& form : forms)
        for (std::size_t r = 0; r < std::size(kReachNames); ++r)
            if (valid(form.family, static_cast<Reach>(r))) all.emplace_back(&form, static_cast<Reach>(r));
    return all;
}

std::string describe(const CallForm& form, Reach reach, std::size_t shape, std::size_t place) {
    return joined(form.name, "(", form.arguments, ") reached ", kReachNames[static_cast<std::size_t>(reach)],
                  ", shape ", std::to_string(shape), ", in ", kPlaces[place]);
}

// The reads: each form by each way it is reached, in each shape and folder.
Table readTable() {
    static const auto reads =
        pairs(kReadForms, [](Family family, Reach reach) { return !member(reach) && reachable(family, reach); });
    const std::vector<std::uint64_t> sizes = {reads.size(), std::size(kShapes), std::size(kPlaces)};
    std::uint64_t cells = 1;
    for (const auto size : sizes) cells *= size;
    return {"reads", cells, [sizes](std::uint64_t cell, std::mt19937_64&) {
                const auto at = coordinates(cell, sizes);
                const auto& [form, reach] = reads[at[0]];
                const std::string id = joined("r", std::to_string(cell));
                const Call call = reached(*form, reach, id);
                return Plant{kPlaces[at[2]], plantText(call.prelude, joined(call.setup, shaped(call, at[1])), id), true,
                             joined("read ", describe(*form, reach, at[1], at[2]))};
            }};
}

// The same text where it is not code: in line comments, a block comment, a string literal, a raw
// string literal.
std::string asText(const std::string& code, std::size_t how, const std::string& id) {
    switch (how) {
        case 0: return joined("// ", replaced(code, "\n", "\n// "), "\n");
        case 1: return joined("/* ", code, " */\n");
        case 2:
            return joined("const char* text", id, " = \"",
                          replaced(replaced(replaced(code, "\\", "\\\\"), "\"", "\\\""), "\n", "\\n"), "\";\n");
        default: return joined("const char* text", id, " = R\"planted(", code, ")planted\";\n");
    }
}

// Names of the file's own, and fewer arguments than the POSIX call takes: no read.
constexpr const char* kOwnNames[] = {
    "const auto read = [&](int offset, int size, char* into) { return offset + size + *into; };\n    read(0, 4, "
    "buffer);",
    "std::size_t read = 0;\n    read += count;\n    use(read);",
    "const bool open = ready;\n    if (open) {\n    }\n    use(open);",
    "const auto values = read(begin, count);",
    "const auto layout = WavLayout::read(fd, size, rate);",
    "const std::size_t cin = count(text, c);\n    use(cin);",
    "enum class Access { read, write, mmap };\n    use(Access::read);",
    "struct Modes {\n        bool open = false;\n        int read = 0;\n    };\n    options.open = true;",
    "stream->open(path, mode, flags);\n    reader->read(fd, buffer, 16);",
    "std::copy(begin, end, out);\n    std::ranges::copy(values, out);\n    const auto copied = copy(begin, end, out);",
    "const char quote = '\"';\n    const char* text = \"read(fd, b, n)\";\n    const long many = 1'000'000;",
};

// The writes, each reached every way that shows what it does, in each shape and folder.
Table writeTable() {
    static const auto writes = pairs(kWriteForms, writeReachable);
    const std::vector<std::uint64_t> sizes = {writes.size(), std::size(kShapes), std::size(kPlaces)};
    return {"writes", sizes[0] * sizes[1] * sizes[2], [sizes](std::uint64_t cell, std::mt19937_64&) {
                const auto at = coordinates(cell, sizes);
                const auto& [form, reach] = writes[at[0]];
                const std::string id = joined("w", std::to_string(cell));
                const Call call = reached(*form, reach, id);
                return Plant{kPlaces[at[2]], plantText(call.prelude, joined(call.setup, shaped(call, at[1])), id),
                             false, joined("write ", describe(*form, reach, at[1], at[2]))};
            }};
}

// The members of a read's name and the functions of that name in a class of the file's own.
Table memberTable() {
    static const auto members = pairs(kReadForms, memberReachable);
    const std::vector<std::uint64_t> sizes = {members.size(), std::size(kShapes), std::size(kPlaces)};
    return {"members", sizes[0] * sizes[1] * sizes[2], [sizes](std::uint64_t cell, std::mt19937_64&) {
                const auto at = coordinates(cell, sizes);
                const auto& [form, reach] = members[at[0]];
                const std::string id = joined("m", std::to_string(cell));
                const Call call = reached(*form, reach, id);
                return Plant{kPlaces[at[2]], plantText(call.prelude, joined(call.setup, shaped(call, at[1])), id),
                             false, joined("member ", describe(*form, reach, at[1], at[2]))};
            }};
}

// The names of a file's own, in each folder.
Table ownNameTable() {
    const std::vector<std::uint64_t> sizes = {std::size(kOwnNames), std::size(kPlaces)};
    return {"own names", sizes[0] * sizes[1], [sizes](std::uint64_t cell, std::mt19937_64&) {
                const auto at = coordinates(cell, sizes);
                return Plant{kPlaces[at[1]], plantText("", kOwnNames[at[0]], joined("o", std::to_string(cell))), false,
                             joined("own name ", std::to_string(at[0]), " in ", kPlaces[at[1]])};
            }};
}

// Each read, whole, in comments or a literal.
Table asTextTable() {
    const Table reads = readTable();
    return {"reads as text", reads.cells * 4, [reads](std::uint64_t cell, std::mt19937_64& random) {
                const Plant read = reads.plant(cell / 4, random);
                static constexpr const char* kHow[] = {"line comments", "a block comment", "a string literal",
                                                       "a raw string literal"};
                return Plant{read.file, asText(read.text, cell % 4, joined("t", std::to_string(cell))), false,
                             joined(read.cell, ", in ", kHow[cell % 4])};
            }};
}

// Caps. A reader call with its cap at "CAP", and the type of its cap.
enum class CapType : std::uint8_t { bytes, kind, limits };
struct CapReader {
    const char* call;
    CapType type;
};
constexpr CapReader kCapReaders[] = {
    {"readBoundedFile(path, CAP)", CapType::bytes},
    {"vocalith::readBoundedFile(path, CAP)", CapType::bytes},
    {"BoundedFileReader(path, CAP)", CapType::bytes},
    {"std::make_unique<BoundedFileReader>(path, CAP)", CapType::bytes},
    {"platform::MappedFile(path, CAP)", CapType::bytes},
    {"std::make_shared<platform::MappedFile>(path, CAP)", CapType::bytes},
    {"FloatTableFile(path, CAP)", CapType::bytes},
    {"coreml::readBundleFile(path, CAP, where, \"model.mil\")", CapType::bytes},
    {"readHubFile(path, CAP)", CapType::kind},
    {"readHubJson(path, CAP)", CapType::kind},
    {"readHubJson(path, CAP, tables)", CapType::kind},
    {"openSizedHubFile(path, CAP)", CapType::kind},
    {"parseHubJson(text, path, CAP)", CapType::kind},
    {"TensorFile(path, CAP)", CapType::limits},
    {"TensorFile(bytes, label, CAP)", CapType::limits},
};

std::string typeOf(CapType type) {
    return type == CapType::bytes ? "std::uintmax_t" : type == CapType::kind ? "HubFileKind" : "TensorFileLimits";
}

// A value of the cap's type whose size is `bytes`.
std::string valueOf(CapType type, const std::string& bytes) {
    switch (type) {
        case CapType::bytes: return bytes;
        case CapType::kind: return joined("HubFileKind{\"planted\", ", bytes, ", 16, 8}");
        default: return joined("TensorFileLimits{", bytes, ", 1024, 8, 16}");
    }
}

// A number of bytes written out, drawn from 1 byte to a TiB and spelled one of the ways C++ has.
std::string writtenOut(std::mt19937_64& random) {
    const std::uint64_t value = 1 + random() % (std::uint64_t{1} << 40);
    static constexpr const char* kSuffixes[] = {"", "u", "U", "ul", "ULL", "ll"};
    const char* suffix = kSuffixes[random() % std::size(kSuffixes)];
    char hex[24];
    switch (random() % 5) {
        case 0: return joined(std::to_string(value), suffix);
        case 1:
            std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(value));
            return joined(std::string_view(hex), suffix);
        case 2: {
            std::string digits = std::to_string(value), grouped;
            for (std::size_t i = 0; i < digits.size(); ++i) {
                if (i > 0 && (digits.size() - i) % 3 == 0) grouped += '\'';
                grouped += digits[i];
            }
            return joined(grouped, suffix);
        }
        case 3:
            return joined("std::uintmax_t{", std::to_string(1 + value % 1024), "} << ", std::to_string(random() % 31));
        default: return joined(std::to_string(1 + value % 4096), suffix, " * 1024 * 1024");
    }
}

// A spelling of no limit: the largest value of a type, all ones, minus one.
std::string noLimit(std::mt19937_64& random) {
    static constexpr const char* kTypes[] = {"std::uintmax_t",     "std::size_t", "std::uint64_t",
                                             "unsigned long long", "size_t",      "uintmax_t"};
    const std::string type = kTypes[random() % std::size(kTypes)];
    static constexpr const char* kMaxima[] = {"SIZE_MAX", "UINTMAX_MAX", "UINT64_MAX", "ULLONG_MAX", "ULONG_MAX"};
    switch (random() % 7) {
        case 0: return joined("std::numeric_limits<", type, ">::max()");
        case 1: return kMaxima[random() % std::size(kMaxima)];
        case 2: return joined(type.find(' ') == std::string::npos ? type : "std::uintmax_t", "(-1)");
        case 3: return joined("static_cast<", type, ">(-1)");
        case 4: return joined("~", type.find(' ') == std::string::npos ? type : "std::uintmax_t", "{0}");
        case 5: return "~0ull";
        default: return "std::string::npos";
    }
}

// Where a cap comes from: `cap` in the call, with definitions before the function and in it.
struct CapOrigin {
    const char* name;
    bool refused;
    bool bytesOnly;
};
constexpr CapOrigin kCapOrigins[] = {
    {"a number written out in the call", true, false},
    {"no limit in the call", true, false},
    {"a constant of no limit", true, false},
    {"a variable that can change, set from a named limit", true, false},
    {"a global variable that can change", true, false},
    {"a function that returns a number written out", true, false},
    {"a function that returns a variable that can change", true, false},
    {"a function declared but not defined in the product", true, false},
    {"a member function of an object", true, true},
    {"a wrapper's parameter, called with a number written out", true, false},
    {"a wrapper's parameter, called with a variable that can change", true, false},
    {"a lambda's parameter", true, false},
    {"a constant", false, false},
    {"a const local", false, false},
    {"a static constexpr member", false, false},
    {"a function whose every return is a named limit", false, false},
    {"a wrapper's parameter, called with a constant", false, false},
    {"a parameter of a function nothing calls", false, false},
    {"a member of a limit record", false, true},
    {"the size of a type", false, true},
};

struct CapPlant {
    std::string prelude;
    std::string setup;
    std::string cap;
    std::string call;  // what the line calls, when not the reader itself
};

CapPlant capFrom(std::size_t origin, const CapReader& reader, const std::string& id, std::mt19937_64& random) {
    const CapType type = reader.type;
    const std::string t = typeOf(type);
    // Names built from parts, each its own by the plant's id.
    static constexpr const char* kHeads[] = {"k", "max", "cap", "limit", "table"};
    static constexpr const char* kTails[] = {"Bytes", "Size", "Cap", "Limit", "FileBytes"};
    const std::string named = joined(kHeads[random() % 5], kTails[random() % 5], id);
    // A constant, initialised after "=" or in braces.
    const std::string value = valueOf(type, writtenOut(random));
    const std::string constant = random() % 2 ? joined("constexpr ", t, " ", named, " = ", value, ";\n")
                                 : type == CapType::bytes
                                     ? joined("constexpr ", t, " ", named, "{", value, "};\n")
                                     : joined("constexpr ", t, " ", named, value.substr(value.find('{')), ";\n");
    const std::string wrapper = joined("auto wrapped", id, "(const std::filesystem::path& path, ", t,
                                       " cap) {\n    return ", replaced(reader.call, "CAP", "cap"), ";\n}\n");
    const std::string wrapperCall = joined("wrapped", id);
    switch (origin) {
        case 0: return {"", "", valueOf(type, writtenOut(random)), ""};
        case 1: return {"", "", valueOf(type, noLimit(random)), ""};
        case 2:
            return {joined("constexpr ", t, " ", named, " = ", valueOf(type, noLimit(random)), ";\n"), "", named, ""};
        case 3:
            return {constant, joined(random() % 2 ? t : std::string("auto"), " held", id, " = ", named, ";\n    "),
                    joined("held", id), ""};
        case 4:
            return {joined(random() % 2 ? "static " : "", t, " global", id, " = ", valueOf(type, writtenOut(random)),
                           ";\n"),
                    "", joined("global", id), ""};
        case 5:
            return {joined(t, " capOf", id, "() {\n    return ", valueOf(type, writtenOut(random)), ";\n}\n"), "",
                    joined("capOf", id, "()"), ""};
        case 6:
            return {joined(t, " global", id, " = ", valueOf(type, writtenOut(random)), ";\n", t, " capOf", id,
                           "() {\n    return global", id, ";\n}\n"),
                    "", joined("capOf", id, "()"), ""};
        case 7: return {joined(t, " configuredCap", id, "();\n"), "", joined("configuredCap", id, "()"), ""};
        case 8: return {"", "", joined("settings", id, ".fileBytes()"), ""};
        case 9: return {wrapper, "", "", joined(wrapperCall, "(path, ", valueOf(type, writtenOut(random)), ")")};
        case 10:
            return {joined(constant, wrapper), joined(t, " held", id, " = ", named, ";\n    "), "",
                    joined(wrapperCall, "(path, held", id, ")")};
        case 11:
            return {constant,
                    joined("const auto readWith", id, " = [&](", t, " cap) { return ",
                           replaced(reader.call, "CAP", "cap"), "; };\n    "),
                    "", joined("readWith", id, "(", named, ")")};
        case 12: return {constant, "", named, ""};
        case 13:
            return {"", joined("const ", t, " held", id, " = ", valueOf(type, writtenOut(random)), ";\n    "),
                    joined("held", id), ""};
        case 14:
            return {joined("struct Limits", id, " {\n    static constexpr ", t, " bytes", id, " = ",
                           valueOf(type, writtenOut(random)), ";\n};\n"),
                    "", joined("Limits", id, "::bytes", id), ""};
        case 15:
            return {joined(constant, "constexpr ", t, " other", id, " = ", valueOf(type, writtenOut(random)), ";\n", t,
                           " capFor", id, "(std::string_view name) {\n    if (name == \"a\") return ", named,
                           ";\n    return other", id, ";\n}\n"),
                    "", joined("capFor", id, "(name)"), ""};
        case 16: return {joined(constant, wrapper), "", "", joined(wrapperCall, "(path, ", named, ")")};
        case 17: return {wrapper, "", "", "use(ready)"};
        case 18:
            return {joined("constexpr HubFileKind kind", id, "{\"planted\", ", writtenOut(random), ", 16, 8};\n"), "",
                    joined("kind", id, ".maxBytes"), ""};
        default: return {"", "", joined("sizeof(Header", id, ")"), ""};
    }
}

// The caps: each reader with a cap from each origin, in each shape and folder.
Table capTable() {
    std::vector<std::pair<std::size_t, std::size_t>> cases;  // reader, origin
    for (std::size_t r = 0; r < std::size(kCapReaders); ++r)
        for (std::size_t o = 0; o < std::size(kCapOrigins); ++o)
            if (!kCapOrigins[o].bytesOnly || kCapReaders[r].type == CapType::bytes) cases.emplace_back(r, o);
    const std::vector<std::uint64_t> sizes = {cases.size(), std::size(kShapes), std::size(kPlaces)};
    return {"caps", cases.size() * sizes[1] * sizes[2], [cases, sizes](std::uint64_t cell, std::mt19937_64& random) {
                const auto at = coordinates(cell, sizes);
                const auto [r, o] = cases[at[0]];
                const CapReader& reader = kCapReaders[r];
                const std::string id = joined("c", std::to_string(cell));
                const CapPlant plant = capFrom(o, reader, id, random);
                std::string text = plant.call.empty() ? replaced(reader.call, "CAP", plant.cap) : plant.call;
                const std::size_t open = text.find('(');
                Call call{"", "", text.substr(0, open), text.substr(open + 1, text.size() - open - 2)};
                return Plant{kPlaces[at[2]], plantText(plant.prelude, joined(plant.setup, shaped(call, at[1])), id),
                             kCapOrigins[o].refused,
                             joined(reader.call, " with a cap from ", kCapOrigins[o].name, ", shape ",
                                    std::to_string(at[1]), ", in ", kPlaces[at[2]])};
            }};
}

// The cells a run takes of each table: a seeded draw (VOCALITH_SPELLINGS_SEED repeats one), or with
// VOCALITH_SPELLINGS=all every cell.
struct Draw {
    std::uint64_t seed = 0;
    bool whole = false;
};

Draw spellingDraw() {
    Draw draw;
    const char* seed = std::getenv("VOCALITH_SPELLINGS_SEED");
    draw.seed = seed ? std::strtoull(seed, nullptr, 10)
                     : static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const char* whole = std::getenv("VOCALITH_SPELLINGS");
    draw.whole = whole && std::string_view(whole) == "all";
    return draw;
}

// A copy of the product folders and the root CMakeLists.txt that names them, with check-reads.
class CheckReads : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder("check-reads");
        copyScript(*folder_, "check-reads");
        // A folder added later is read as the others; one added for the tests alone is not.
        folder_->write("CMakeLists.txt", TempFolder::read(sourceDir / "CMakeLists.txt") +
                                             "add_subdirectory(newlibrary)\nif(VOCALITH_TESTS)\n"
                                             "  add_subdirectory(testsonly)\nendif()\n");
        for (const char* product : {"platform", "Vocalith", "sidecar", "tevrin"})
            fs::copy(sourceDir / product, *folder_ / product, fs::copy_options::recursive);
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    // Plants each in its folder, a file of its own, runs the check once over them and the product,
    // and holds each to its verdict: refused when the check names it, passed when it does not. The
    // check names nothing else.
    static void expectVerdicts(const std::vector<Plant>& plants, const std::string& repeat) {
        std::vector<std::string> files;
        for (std::size_t i = 0; i < plants.size(); ++i) {
            files.push_back(joined(plants[i].file, "/planted/Spelling", std::to_string(i), ".cpp"));
            folder_->write(files.back(), plants[i].text);
        }
        const Ran result = run(quoted(*folder_ / "scripts" / "check-reads"));
        for (const char* place : kPlaces) fs::remove_all(*folder_ / place / "planted");
        std::map<std::string, std::string> named;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);)
            named[line.substr(0, line.find(':'))].append(line).append("\n");
        std::size_t wrong = 0, refused = 0;
        for (std::size_t i = 0; i < plants.size(); ++i) {
            const auto found = named.find(files[i]);
            refused += plants[i].refused;
            if ((found != named.end()) == plants[i].refused) continue;
            if (++wrong <= 20)
                ADD_FAILURE() << (plants[i].refused ? "passed: " : "refused: ") << plants[i].cell << " (" << repeat
                              << ")\n"
                              << plants[i].text << (found == named.end() ? "" : found->second);
        }
        EXPECT_EQ(wrong, 0u) << "of " << plants.size() << " (" << repeat << ")";
        EXPECT_EQ(result.status, refused > 0 ? 1 : 0) << result.output.substr(0, 4000);
        for (const auto& [file, said] : named)
            EXPECT_NE(std::find(files.begin(), files.end(), file), files.end()) << said;
    }

    // Holds the cells of the tables to their verdicts: a seeded draw of `drawn` cells of each, or
    // every cell, in runs of the check of at most 4,000 plants.
    static void expectTables(const std::vector<Table>& tables, std::uint64_t drawn) {
        const Draw draw = spellingDraw();
        const std::string repeat =
            draw.whole ? std::string("VOCALITH_SPELLINGS=all")
                       : joined("VOCALITH_SPELLINGS_SEED=", std::to_string(draw.seed), " repeats the draw");
        std::vector<Plant> plants;
        for (const Table& table : tables) {
            std::printf("check-reads %s: %llu of %llu cells (%s)\n", table.name.c_str(),
                        static_cast<unsigned long long>(draw.whole ? table.cells : std::min(drawn, table.cells)),
                        static_cast<unsigned long long>(table.cells), repeat.c_str());
            std::mt19937_64 pick(draw.seed ^ std::hash<std::string>{}(table.name));
            std::set<std::uint64_t> cells;
            if (draw.whole)
                for (std::uint64_t cell = 0; cell < table.cells; ++cell) cells.insert(cell);
            while (cells.size() < std::min(drawn, table.cells)) cells.insert(pick() % table.cells);
            for (const std::uint64_t cell : cells) {
                std::mt19937_64 random(draw.seed + cell * 0x9E3779B97F4A7C15ull);
                plants.push_back(table.plant(cell, random));
                if (plants.size() == 4000) {
                    expectVerdicts(plants, repeat);
                    plants.clear();
                }
            }
        }
        if (!plants.empty()) expectVerdicts(plants, repeat);
    }

    static TempFolder* folder_;
};

TempFolder* CheckReads::folder_ = nullptr;

TEST_F(CheckReads, PassesTheProduct) {
    const Ran tree = run(quoted(*folder_ / "scripts" / "check-reads"));
    EXPECT_EQ(tree.status, 0) << tree.output;
    EXPECT_EQ(tree.output, "");
}

TEST_F(CheckReads, RefusesEveryGeneratedReadAndPassesEveryNonRead) {
    // Test code is not read, though the root CMakeLists.txt adds it: were it, the check would name it.
    folder_->write("testsonly/Planted.cpp", "void planted() {\n    std::ifstream in(path);\n}\n");
    expectTables({readTable(), writeTable(), memberTable(), ownNameTable(), asTextTable()}, 400);
    fs::remove(*folder_ / "testsonly/Planted.cpp");
}

TEST_F(CheckReads, HoldsEachCapToWhereItsValueComesFrom) { expectTables({capTable()}, 600); }

TEST_F(CheckReads, RefusesAnExceptionWhoseReadIsGone) {
    const fs::path file = *folder_ / "sidecar/Sources/AudioTapCLI/TerminationSignals.cpp";
    const std::string kept = TempFolder::read(file);
    folder_->write("sidecar/Sources/AudioTapCLI/TerminationSignals.cpp", "");
    const Ran result = run(quoted(*folder_ / "scripts" / "check-reads"));
    folder_->write("sidecar/Sources/AudioTapCLI/TerminationSignals.cpp", kept);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find("the exception for sidecar/Sources/AudioTapCLI/TerminationSignals.cpp"),
              std::string::npos)
        << result.output;
}

// A project of eight units in two full batches ({a, b, c, d}, {e, f, g, h}) in a repository of its
// own on "main", built in build/. Its history: the units and a header; b.cpp then uses std::string,
// which only a.cpp, before it in its batch, includes; then f.cpp changes alone.
class CheckUnits : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder("check-units");
        const TempFolder& folder = *folder_;
        copyScript(folder, "check-units");
        folder.write("CMakeLists.txt",
                     "cmake_minimum_required(VERSION 3.16)\n"
                     "project(units CXX)\n"
                     "set(CMAKE_EXPORT_COMPILE_COMMANDS ON)\n"
                     "add_library(units STATIC src/a.cpp src/b.cpp src/c.cpp src/d.cpp\n"
                     "                         src/e.cpp src/f.cpp src/g.cpp src/h.cpp)\n"
                     "set_target_properties(units PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)\n");
        folder.write(".gitignore", "/build/\n");
        for (const char* unit : {"a", "b", "e"})
            folder.write(std::string("src/") + unit + ".cpp",
                         std::string("#include <string>\nstd::string ") + unit + "() { return \"" + unit + "\"; }\n");
        for (const char* unit : {"c", "d", "f", "h"})
            folder.write(std::string("src/") + unit + ".cpp", std::string("int ") + unit + "() { return 3; }\n");
        // g.cpp has std::string through its header, which includes another.
        folder.write("src/inner.hpp", "#pragma once\n#include <string>\n");
        folder.write("src/outer.hpp", "#pragma once\n#include \"inner.hpp\"\nint outer();\n");
        folder.write("src/g.cpp", "#include \"outer.hpp\"\nstd::string g() { return \"g\"; }\n");
        ASSERT_EQ(git("init -q -b main"), 0);
        ASSERT_EQ(commit("Eight units"), 0);
        folder.write("src/b.cpp", "std::string b() { return \"b\"; }\n");
        ASSERT_EQ(commit("b.cpp leans on its batch"), 0);
        folder.write("src/f.cpp", "int f() { return 4; }\n");
        ASSERT_EQ(commit("f.cpp changes alone"), 0);
        build();
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    static void build() {
        const Ran build =
            run("cd " + quoted(folder_->path()) + " && cmake -S . -B build -G Ninja >/dev/null && ninja -C build");
        ASSERT_EQ(build.status, 0) << build.output;
    }
    static int git(const std::string& arguments) {
        return run("git -C " + quoted(folder_->path()) + " -c user.name=Test -c user.email=test@localhost " +
                   "-c commit.gpgsign=false " + arguments)
            .status;
    }
    static int commit(const std::string& message) { return git("add -A") || git("commit -q -m '" + message + "'"); }

    // check-units on the build with the base and settings given.
    static Ran checkUnits(const std::string& base, const std::string& settings = "") {
        return run("cd " + quoted(folder_->path()) + " && env " + settings +
                   " VOCALITH_JOBS=2 scripts/check-units build " + base);
    }

    struct Case {
        const char* base;
        const char* settings;
        const char* fails;  // the unit named, or none when it passes
    };
    static void expect(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            const Ran result = checkUnits(c.base, c.settings);
            if (c.fails) {
                EXPECT_NE(result.status, 0) << c.base << " " << c.settings << "\n" << result.output;
                EXPECT_NE(result.output.find(c.fails), std::string::npos) << c.base << " " << c.settings << "\n"
                                                                          << result.output;
            } else {
                EXPECT_EQ(result.status, 0) << c.base << " " << c.settings << "\n" << result.output;
            }
        }
    }

    static TempFolder* folder_;
};

TempFolder* CheckUnits::folder_ = nullptr;

TEST_F(CheckUnits, ChecksTheUnitsOfTheLatestCommitsWhenTheBaseIsHead) {
    expect({
        // main's own checkout: the base is HEAD.
        {"HEAD", "", "b.cpp"},
        {"HEAD", "VOCALITH_UNITS_COMMITS=2", "b.cpp"},
        // b.cpp changed two commits ago, f.cpp in the last one, which comes first under a cap.
        {"HEAD", "VOCALITH_UNITS_COMMITS=1", nullptr},
        {"HEAD", "VOCALITH_UNITS_CAP=1", nullptr},
        // The changed units of each commit come before the neighbours their batches bring: the full
        // batch the last commit touched does not hide the unit changed before it.
        {"HEAD", "VOCALITH_UNITS_CAP=2", "b.cpp"},
        // A branch: every unit of the batches that compiled what changed since the base.
        {"HEAD~1", "", nullptr},
        {"HEAD~2", "", "b.cpp"},
        // Every unit.
        {"", "", "b.cpp"},
    });
}

TEST_F(CheckUnits, ChecksTheUnitsIncludingAChangedHeaderAfterTheChangedUnits) {
    // The inner header no longer gives g.cpp std::string: g.cpp compiles only after e.cpp.
    folder_->write("src/inner.hpp", "#pragma once\n");
    ASSERT_EQ(commit("The inner header includes nothing"), 0);
    build();
    const auto reset = [] {
        EXPECT_EQ(git("reset -q --hard HEAD~1"), 0);
        build();
    };
    expect({
        {"HEAD", "", "g.cpp"},
        // Only the header changed in the last commit: its includers, through the outer header.
        {"HEAD", "VOCALITH_UNITS_COMMITS=1 VOCALITH_UNITS_CAP=1", "g.cpp"},
        // After the units changed by the last three commits, f.cpp and b.cpp.
        {"HEAD", "VOCALITH_UNITS_CAP=1", nullptr},
        {"HEAD", "VOCALITH_UNITS_CAP=2", "b.cpp"},
        {"HEAD", "VOCALITH_UNITS_CAP=3", "g.cpp"},
        {"HEAD~1", "", "g.cpp"},
    });
    reset();
}

TEST_F(CheckUnits, PassesOnceTheUnitIncludesWhatItUses) {
    folder_->write("src/b.cpp", "#include <string>\nstd::string b() { return \"b\"; }\n");
    ASSERT_EQ(commit("b.cpp includes what it uses"), 0);
    const Ran result = checkUnits("HEAD");
    const Ran all = checkUnits("");
    // Back to the faulty history for the suite's other rows, whatever their order.
    ASSERT_EQ(git("reset -q --hard HEAD~1"), 0);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(all.status, 0) << all.output;
}

TEST_F(CheckUnits, CompilesHarnessAndBenchmarkUnitsWithoutThePrecompiledHeader) {
    // A test executable whose units share a precompiled <string>, among them a harness unit that uses
    // std::string and includes nothing; and a benchmark, configured only with VOCALITH_BENCH (off in
    // this build, as in CI), that does the same. The build passes; neither unit compiles alone.
    const std::string lists = TempFolder::read(*folder_ / "CMakeLists.txt");
    folder_->write("CMakeLists.txt", joined(lists,
                                            "option(VOCALITH_TESTS \"\" ON)\n"
                                            "option(VOCALITH_BENCH \"\" OFF)\n"
                                            "if(VOCALITH_TESTS)\n"
                                            "  add_executable(units_tests tests/main.cpp tools/harness/counter.cpp)\n"
                                            "  target_precompile_headers(units_tests PRIVATE <string>)\n"
                                            "endif()\n"
                                            "if(VOCALITH_BENCH)\n"
                                            "  add_executable(units_bench bench/timing.cpp)\n"
                                            "endif()\n"));
    folder_->write("tests/main.cpp", "int main() { return 0; }\n");
    folder_->write("tools/harness/counter.cpp", "std::string counted() { return \"c\"; }\n");
    folder_->write("bench/timing.cpp", "std::string timed() { return \"t\"; }\nint main() { return 0; }\n");
    ASSERT_EQ(commit("A harness unit and a benchmark lean on a precompiled header"), 0);
    build();
    // A branch, and main's own checkout: each names both.
    for (const auto& [base, settings] : {std::pair{"HEAD~1", ""}, std::pair{"HEAD", "VOCALITH_UNITS_COMMITS=1"}}) {
        const Ran result = checkUnits(base, settings);
        EXPECT_NE(result.status, 0) << base << " " << settings << "\n" << result.output;
        for (const char* unit : {"tools/harness/counter.cpp:", "bench/timing.cpp:"})
            EXPECT_NE(result.output.find(unit), std::string::npos) << base << " " << settings << "\n" << result.output;
    }
    // Each including what it uses (changed in the checkout, against the branch's base), both pass.
    folder_->write("tools/harness/counter.cpp", "#include <string>\nstd::string counted() { return \"c\"; }\n");
    folder_->write("bench/timing.cpp",
                   "#include <string>\nstd::string timed() { return \"t\"; }\nint main() { return 0; }\n");
    const Ran fixed = checkUnits("HEAD~1");
    EXPECT_EQ(fixed.status, 0) << fixed.output;
    EXPECT_EQ(git("reset -q --hard HEAD~1"), 0);
    build();
}

TEST_F(CheckUnits, SaysThatAShallowCloneOfDepthOneChecksNothing) {
    const TempFolder clones("check-units-clone");
    for (const int depth : {1, 2}) {
        const fs::path clone = clones / ("depth" + std::to_string(depth));
        const Ran cloned = run("git clone -q --depth " + std::to_string(depth) + " file://" + folder_->path().string() +
                               " " + quoted(clone));
        ASSERT_EQ(cloned.status, 0) << cloned.output;
        const Ran result = run("cd " + quoted(clone) + " && VOCALITH_JOBS=2 scripts/check-units " +
                               quoted(*folder_ / "build") + " HEAD");
        if (depth == 1) {
            EXPECT_EQ(result.status, 0) << result.output;
            EXPECT_NE(result.output.find("no change is known, so no unit is checked alone"), std::string::npos)
                << result.output;
        } else {
            // The last commit's parent is there: f.cpp, in the build of the whole history.
            EXPECT_NE(result.output.find("the last 1 commits (a shallow clone: 1 of the 20 commits asked"),
                      std::string::npos)
                << result.output;
        }
    }
}

// A build folder whose ctest rows name fake test executables (shell scripts that write as
// GoogleTest does), each run in a folder of its own, and a row of no test executable (as the fuzz
// driver's); scripts/whole-runs runs them. Each fake records where it ran, its niceness, its
// arguments and its order, and whether another job ran at the same time.
class WholeRuns : public testing::Test {
protected:
    WholeRuns() { fs::create_directories(folder_ / "out"); }

    // A fake executable of the source folder, named by a ctest row `name.Suite` that runs in
    // build/<name>-folder, and running `body` after what every fake records.
    void executable(const std::string& name, const std::string& body) {
        script(name, body);
        lists_ += "add_test(NAME " + name + ".Suite COMMAND ${CMAKE_SOURCE_DIR}/" + name +
                  " --gtest_filter=Suite.*)\n"
                  "file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/" +
                  name +
                  "-folder)\n"
                  "set_tests_properties(" +
                  name + ".Suite PROPERTIES WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/" + name + "-folder)\n";
    }
    void script(const std::string& name, const std::string& body) const {
        const std::string out = (folder_ / "out").string();
        const fs::path file = folder_.write("source/" + name,
                                            "#!/bin/sh\n"
                                            "out='" +
                                                out +
                                                "'\n"
                                                "pwd > \"$out/" +
                                                name +
                                                ".folder\"\n"
                                                "nice > \"$out/" +
                                                name +
                                                ".nice\"\n"
                                                "echo \"$*\" > \"$out/" +
                                                name +
                                                ".arguments\"\n"
                                                "echo " +
                                                name +
                                                " >> \"$out/order\"\n"
                                                "mkdir \"$out/busy\" 2>/dev/null || echo " +
                                                name +
                                                " >> \"$out/overlap\"\n"
                                                "sleep 0.2\n"
                                                "rmdir \"$out/busy\" 2>/dev/null\n" +
                                                body);
        fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add);
    }
    static std::string passing(const std::string& suite) {
        return "echo '[==========] Running 1 test from 1 test suite.'\n"
               "echo '[ RUN      ] " +
               suite +
               ".Passes'\n"
               "echo '[       OK ] " +
               suite +
               ".Passes (0 ms)'\n"
               "echo '[==========] 1 test from 1 test suite ran. (1 ms total)'\n"
               "echo '[  PASSED  ] 1 test.'\n";
    }
    // The fuzz driver's row: it passes with its environment, unless out/fuzz.fails exists.
    void fuzzRow() {
        script("fuzz_driver", "test \"$FUZZ\" = kept && ! test -e \"$out/fuzz.fails\"\n");
        lists_ +=
            "add_test(NAME fuzz_driver COMMAND ${CMAKE_SOURCE_DIR}/fuzz_driver 20)\n"
            "file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-folder)\n"
            "set_tests_properties(fuzz_driver PROPERTIES ENVIRONMENT FUZZ=kept"
            " WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-folder)\n";
    }
    void configure() {
        folder_.write("source/CMakeLists.txt", lists_);
        const Ran configured =
            run("cmake -S " + quoted(folder_ / "source") + " -B " + quoted(folder_ / "build") + " >/dev/null");
        ASSERT_EQ(configured.status, 0) << configured.output;
    }
    Ran wholeRuns(const std::string& settings) const {
        fs::remove(folder_ / "out" / "order");
        return run("env " + settings + " " + quoted(sourceDir / "scripts" / "whole-runs") + " " +
                   quoted(folder_ / "build"));
    }
    std::string out(const std::string& name) const { return TempFolder::read(folder_ / "out" / name); }

    TempFolder folder_{"whole-runs"};
    std::string lists_ = "cmake_minimum_required(VERSION 3.16)\nproject(fake NONE)\nenable_testing()\n";
};

TEST_F(WholeRuns, RunsEachExecutableTheRowsNameInItsFolderWithinTheJobLimit) {
    for (const char* name : {"one_tests", "two_tests", "sidecar_e2e_tests"}) executable(name, passing(name));
    fuzzRow();
    ASSERT_NO_FATAL_FAILURE(configure());
    // A stale executable of a renamed target, which no row names.
    script("stale_tests", passing("stale_tests"));
    fs::copy_file(folder_ / "source" / "stale_tests", folder_ / "build" / "stale_tests");

    const Ran result = wholeRuns("VOCALITH_JOBS=1");
    EXPECT_EQ(result.status, 0) << result.output;
    for (const char* name : {"one_tests", "two_tests", "sidecar_e2e_tests"}) {
        EXPECT_EQ(out(std::string(name) + ".folder"),
                  (folder_ / "build" / (std::string(name) + "-folder")).string() + "\n");
        EXPECT_EQ(out(std::string(name) + ".arguments"), "--gtest_shuffle\n") << name;
        EXPECT_NE(result.output.find("== " + std::string(name) +
                                     " (whole, shuffled): [==========] 1 test from 1 test suite ran."),
                  std::string::npos)
            << result.output;
    }
    EXPECT_EQ(out("fuzz_driver.folder"), (folder_ / "build" / "fuzz-folder").string() + "\n");
    EXPECT_EQ(out("fuzz_driver.arguments"), "20\n");
    EXPECT_NE(result.output.find("100% tests passed, 0 tests failed out of 1"), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(folder_ / "out" / "stale_tests.folder"));
    // One job at a time, the paced suite and the other rows counted.
    EXPECT_FALSE(fs::exists(folder_ / "out" / "overlap")) << out("overlap");
    // The paced suite at this process's priority, the others at the lowest.
    const int own = ::nice(0);
    EXPECT_EQ(out("sidecar_e2e_tests.nice"), std::to_string(own) + "\n");
    for (const char* name : {"one_tests", "two_tests", "fuzz_driver"})
        EXPECT_EQ(out(std::string(name) + ".nice"), std::to_string(std::min(own + 19, 19)) + "\n") << name;
    // The times of the run are kept for the next.
    const std::string recorded = TempFolder::read(folder_ / "build" / "Testing" / "whole-run-seconds");
    for (const char* name : {"one_tests", "two_tests", "sidecar_e2e_tests", "ctest rows"})
        EXPECT_TRUE(std::regex_search(recorded, std::regex("(^|\n)[0-9]+ " + std::string(name) + "\n"))) << recorded;

    // A failing row of no test executable fails the run.
    folder_.write("out/fuzz.fails", "");
    const Ran failing = wholeRuns("VOCALITH_JOBS=2");
    EXPECT_NE(failing.status, 0) << failing.output;
    EXPECT_NE(failing.output.find("FAILED: ctest rows"), std::string::npos) << failing.output;
    EXPECT_NE(failing.output.find("fuzz_driver"), std::string::npos) << failing.output;
}

TEST_F(WholeRuns, StartsTheLongestFirstByTheRecordedRuns) {
    for (const char* name : {"one_tests", "two_tests", "three_tests", "sidecar_e2e_tests"})
        executable(name, passing(name));
    fuzzRow();
    ASSERT_NO_FATAL_FAILURE(configure());
    const fs::path recorded = folder_ / "build" / "Testing" / "whole-run-seconds";
    const struct {
        const char* record;
        const char* order;
    } cases[] = {
        // The paced suite first whatever its time; a new executable before those recorded.
        {"5 one_tests\n100 two_tests\n50 ctest rows\n1000 sidecar_e2e_tests\n",
         "sidecar_e2e_tests\nthree_tests\ntwo_tests\nfuzz_driver\none_tests\n"},
        {"500 one_tests\n1 two_tests\n7 three_tests\n50 ctest rows\n0 sidecar_e2e_tests\n",
         "sidecar_e2e_tests\none_tests\nfuzz_driver\nthree_tests\ntwo_tests\n"},
    };
    for (const auto& c : cases) {
        folder_.write(recorded.lexically_relative(folder_.path()), c.record);
        const Ran result = wholeRuns("VOCALITH_JOBS=1");
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(out("order"), c.order) << c.record;
        // The record now holds this run's own times, each of a fraction of a second.
        const std::string now = TempFolder::read(recorded);
        EXPECT_EQ(now.find("500 "), std::string::npos) << now;
        EXPECT_NE(now.find(" three_tests\n"), std::string::npos) << now;
    }
}

TEST_F(WholeRuns, EndsAHungExecutableWithItsGroupAndNamesTheTestsThatDidNotEnd) {
    // A child that ignores SIGTERM and the executable waiting for it in Suite.Forever.
    executable("hang_tests",
               "echo '[ RUN      ] Suite.Quick'\n"
               "echo '[       OK ] Suite.Quick (0 ms)'\n"
               "echo '[ RUN      ] Suite.Forever'\n"
               "sh -c 'trap \"\" TERM; echo $$ > \"$0/child.pid\"; while :; do sleep 1; done' \"$out\" &\n"
               "wait\n");
    executable("crash_tests",
               "echo '[ RUN      ] Crash.Passes'\n"
               "echo '[       OK ] Crash.Passes (0 ms)'\n"
               "echo '[ RUN      ] Crash.Dies'\n"
               "kill -SEGV $$\n");
    // A suite whose SetUpTestSuite never returns, after a suite that ended; and one whose
    // TearDownTestSuite crashes after its tests ended.
    executable("setup_tests",
               "echo '[----------] 1 test from Before'\n"
               "echo '[ RUN      ] Before.Runs'\n"
               "echo '[       OK ] Before.Runs (0 ms)'\n"
               "echo '[----------] 1 test from Before (0 ms total)'\n"
               "echo\n"
               "echo '[----------] 2 tests from Paths/Stuck, where TypeParam = int'\n"
               "touch \"$out/stuck\"\n"
               "while :; do sleep 1; done\n");
    executable("teardown_tests",
               "echo '[----------] 1 test from Torn'\n"
               "echo '[ RUN      ] Torn.Runs'\n"
               "echo '[       OK ] Torn.Runs (0 ms)'\n"
               "kill -SEGV $$\n");
    ASSERT_NO_FATAL_FAILURE(configure());

    // The limit is doubled until both hanging executables reached their hang before it ended them
    // (the child's pid written, the stuck suite begun): on a loaded core, at the lowest priority
    // whole-runs gives them, they may not have.
    Ran result;
    int limit = 20;
    for (;; limit *= 2) {
        fs::remove(folder_ / "out" / "child.pid");
        fs::remove(folder_ / "out" / "stuck");
        result = wholeRuns(joined("VOCALITH_JOBS=4 VOCALITH_HANG_SECONDS=", std::to_string(limit)));
        if ((!out("child.pid").empty() && fs::exists(folder_ / "out" / "stuck")) || limit >= 320) break;
    }
    const std::string ended = joined("(ended after ", std::to_string(limit), " seconds; while running: ");
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find(joined("FAILED whole run: hang_tests ", ended, "Suite.Forever)")), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("FAILED whole run: crash_tests (while running: Crash.Dies)"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find(joined("FAILED whole run: setup_tests ", ended, "Paths/Stuck.SetUpTestSuite)")),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("FAILED whole run: teardown_tests (while running: Torn.TearDownTestSuite)"),
              std::string::npos)
        << result.output;
    // The child was killed with its group: gone, or a zombie left to be reaped.
    const std::string child = out("child.pid");
    ASSERT_FALSE(child.empty());
    const fs::path stat = "/proc/" + child.substr(0, child.find('\n')) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string state;
    while (true) {
        const std::string line = TempFolder::read(stat);
        state = line.empty() ? "gone" : line.substr(line.rfind(')') + 2, 1);
        if (state == "gone" || state == "Z" || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(state == "gone" || state == "Z") << state;
}

TEST_F(WholeRuns, NamesAFailedParameterisedOrTypedTestAsFailedNotAsRunning) {
    // As GoogleTest writes them: a failed parameterised test and a failed typed test end in
    // ", where GetParam() = …" or ", where TypeParam = …" before their time; then a test crashes.
    const auto failing = [](const std::string& suite, const std::string& test, const std::string& where) {
        return joined("echo '[----------] 2 tests from ", suite, where, "'\n", "echo '[ RUN      ] ", test, "'\n",
                      "echo 'x.cpp:3: Failure'\n", "echo '[  FAILED  ] ", test, where, " (2 ms)'\n",
                      "echo '[ RUN      ] ", suite, ".Next'\n", "echo '[       OK ] ", suite, ".Next (0 ms)'\n",
                      "echo '[----------] 2 tests from ", suite, " (2 ms total)'\n");
    };
    executable("param_tests",
               joined(failing("Paths/Products", "Paths/Products.Fold/3", ", where GetParam() = (100, 33, 520)"),
                      "echo '[==========] 2 tests from 1 test suite ran. (2 ms total)'\n"
                      "echo '[  FAILED  ] Paths/Products.Fold/3, where GetParam() = (100, 33, 520)'\n"
                      "exit 1\n"));
    executable("typed_tests", joined(failing("Kernels/1", "Kernels/1.Agree", ", where TypeParam = float"),
                                     "echo '[ RUN      ] Crash.Dies'\n"
                                     "kill -SEGV $$\n"));
    ASSERT_NO_FATAL_FAILURE(configure());
    const Ran result = wholeRuns("VOCALITH_JOBS=2");
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find("FAILED whole run: param_tests\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("FAILED whole run: typed_tests (while running: Crash.Dies)\n"), std::string::npos)
        << result.output;
    // The failures are printed with the executables' logs.
    EXPECT_NE(result.output.find("[  FAILED  ] Paths/Products.Fold/3, where GetParam() = (100, 33, 520) (2 ms)"),
              std::string::npos)
        << result.output;
}

// The demo run in the environment of a user who has folders, sources and settings of their own:
// it runs on its own folders, its loopback hub and its own sound server all the same, leaves every
// folder of the user's as it was, and keeps the sidecar's log where its last line says.
TEST(Demo, LeavesTheUsersFoldersAloneAndKeepsTheLogItNames) {
    const fs::path build = VOCALITH_BINARY_DIR;
    TempFolder user("demo-user");
    const char* folders[] = {"data", "cache", "config", "state", "home"};
    for (const char* name : folders) user.write(fs::path(name) / "mine.txt", name);
    // Each would fail the demo (a registry and a mirror that answer nothing, another engine) or
    // leave with it (a token).
    const std::string environment =
        "env XDG_DATA_HOME=" + quoted(user / "data") + " XDG_CACHE_HOME=" + quoted(user / "cache") +
        " XDG_CONFIG_HOME=" + quoted(user / "config") + " XDG_STATE_HOME=" + quoted(user / "state") +
        " HOME=" + quoted(user / "home") +
        " REGISTRY_URL=http://127.0.0.1:9 TANDU_MODEL_MIRROR=http://127.0.0.1:9 HF_TOKEN=the-users-token"
        " TANDU_ASR_ENGINE=sliding-window TANDU_AEC_CAPTURE_DIR=" +
        quoted(user / "data" / "captures");
    const Ran demo = run(environment + " " + quoted(sourceDir / "scripts" / "demo") + " " + quoted(build));
    ASSERT_EQ(demo.status, 0) << demo.output;
    std::map<std::string, int> events;
    const std::regex event(R"re(^\{"event":"([a-z_]+)")re");
    std::istringstream lines(demo.output);
    std::string line, last;
    while (std::getline(lines, line)) {
        if (std::smatch m; std::regex_search(line, m, event)) ++events[m[1]];
        if (!line.empty()) last = line;
    }
    EXPECT_EQ(events["ready"], 1) << demo.output;
    EXPECT_EQ(events["audio_started"], 2) << demo.output;
    EXPECT_EQ(events["stopped"], 1) << demo.output;
    for (const char* name : folders) {
        SCOPED_TRACE(name);
        std::vector<fs::path> held;
        for (const auto& entry : fs::recursive_directory_iterator(user / name)) held.push_back(entry.path());
        EXPECT_EQ(held, std::vector<fs::path>{user / name / "mine.txt"});
        EXPECT_EQ(TempFolder::read(user / name / "mine.txt"), name);
    }
    const std::smatch named = [&] {
        std::smatch m;
        std::regex_search(last, m, std::regex(R"(are in (\S+); )"));
        return m;
    }();
    ASSERT_FALSE(named.empty()) << last;
    const fs::path log = named[1].str();
    EXPECT_EQ(log, build / "demo-sidecar.log");
    EXPECT_TRUE(TempFolder::read(log).ends_with("[sidecar] Exiting\n"));
}

// A build folder as check-no-standins reads it, an executable and one product library, the library
// holding one planted unit at a time: a name that exists for tests (the five hooks that shipped among
// them) or a stand-in fails the check and is named; a seam, a setting, a described fault does not.
TEST(CheckNoStandins, RefusesEachTestHookPlantedInAProductLibrary) {
    const TempFolder folder("check-no-standins");
    copyScript(folder, "check-no-standins");
    const fs::path build = folder / "build";
    fs::create_directories(build / "bin");
    fs::create_directories(build / "Vocalith");
    const std::string compiler = VOCALITH_CXX_COMPILER;
    folder.write("main.cpp", "int main() { return 0; }\n");
    folder.write("build/compile_commands.json", "[]\n");
    const Ran linked =
        run(compiler + " -o " + quoted(build / "bin" / "AudioTapCLI") + " " + quoted(folder / "main.cpp"));
    ASSERT_EQ(linked.status, 0) << linked.output;

    const struct {
        const char* code;
        const char* symbol;  // what the check names; none when the unit passes
    } cases[] = {
        // Hook names that once passed.
        {"void setClockForUnitTests(int) {}", "setClockForUnitTests"},
        {"namespace KokoroAneV3Assets { void setOverridePins(int) {} }", "setOverridePins"},
        {"int mockMemoryReading = 0;", "mockMemoryReading"},
        {"struct Hub { void fakeHubResponses(); }; void Hub::fakeHubResponses() {}", "fakeHubResponses"},
        {"void useStubBackend(bool) {}", "useStubBackend"},
        {"bool simulateDiskFull(const char*) { return true; }", "simulateDiskFull"},
        {"void applyOverrideRules() {}", "applyOverrideRules"},
        {"namespace coreml::runtime { struct PredictionLimits {}; void limitPredictionsForTests(PredictionLimits) {} }",
         "limitPredictionsForTests"},
        {"namespace coreml::runtime { void readMemoryFilesUnderForTests(const char*) {} }",
         "readMemoryFilesUnderForTests"},
        {"struct ModelCache { struct SwapFaults { int moveError = 0; }; static SwapFaults& swapFaults(); };\n"
         "ModelCache::SwapFaults& ModelCache::swapFaults() { static SwapFaults faults; return faults; }",
         "ModelCache::swapFaults()"},
        {"namespace KokoroAneV3Assets { struct Pins {}; void overridePins(Pins) {} }", "overridePins"},
        {"namespace KokoroAneV3Assets { struct ListingCaps {}; void overrideListingCaps(ListingCaps) {} }",
         "overrideListingCaps"},
        {"void resetCacheForTesting() {}", "resetCacheForTesting"},
        {"void read_table_for_test() {}", "read_table_for_test"},
        {"bool injectReadFault(int) { return true; }", "injectReadFault"},
        {"struct FaultInjector { void arm(); }; void FaultInjector::arm() {}", "FaultInjector::arm"},
        {"int clockTestHook = 1;", "clockTestHook"},
        {"void loadTestOnly() {}", "loadTestOnly"},
        {"struct StandInModel { void run(); }; void StandInModel::run() {}", "StandInModel::run"},
        {"struct Backend {}; void installBundleBackend(Backend) {}", nullptr},
        {"int computeUnitsOverride = 0; void applyRuleOverrides() {} void overrides() {}", nullptr},
        {"int attentionShapeFault(int x) { return x; }", nullptr},
        {"struct DownloadConfig { static DownloadConfig defaults(); }; DownloadConfig DownloadConfig::defaults() { "
         "return {}; }",
         nullptr},
        {"void latestOnly() {} void outstandingWork() {} void testSignal() {}", nullptr},
        // The sanitizers' runtime, linked into a sanitized build, has test hooks of its own.
        {"extern \"C\" void __sanitizer_test_only_unmap() {} extern \"C\" int __asan_test_only_pointer = 0;", nullptr},
    };
    // Each unit in a library of its own: one run of the check reads them all and names each it refuses.
    std::string sources;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        folder.write("unit" + std::to_string(i) + ".cpp", std::string(cases[i].code) + "\n");
        sources += " unit" + std::to_string(i) + ".cpp";
    }
    const Ran compiled = run("cd " + quoted(folder.path()) + " && " + compiler + " -std=c++20 -c" + sources);
    ASSERT_EQ(compiled.status, 0) << compiled.output;
    const auto library = [&](std::size_t i) { return "Vocalith/libunit" + std::to_string(i) + ".a"; };
    const auto archive = [&](std::size_t i) {
        return run("ar rcs " + quoted(build / library(i)) + " " + quoted(folder / ("unit" + std::to_string(i) + ".o")))
            .status;
    };
    const std::string command = quoted(folder / "scripts" / "check-no-standins") + " " + quoted(build);

    // The units that pass, alone: the check passes.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (!cases[i].symbol) {
            ASSERT_EQ(archive(i), 0);
        }
    }
    const Ran clean = run(command);
    EXPECT_EQ(clean.status, 0) << clean.output;

    // With the planted ones: it fails, naming each planted library and its symbol, and no other.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].symbol) {
            ASSERT_EQ(archive(i), 0);
        }
    }
    const Ran planted = run(command);
    EXPECT_NE(planted.status, 0) << planted.output;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::size_t at = planted.output.find(library(i) + " holds");
        if (!cases[i].symbol) {
            EXPECT_EQ(at, std::string::npos) << cases[i].code << "\n" << planted.output;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << cases[i].code << "\n" << planted.output;
        // Its symbol is named in its own entry, before the next library's.
        const std::size_t next = planted.output.find(" holds ", at + library(i).size() + 6);
        EXPECT_LT(planted.output.find(cases[i].symbol, at), next) << cases[i].code << "\n" << planted.output;
    }
}

// Names built from parts, as check-no-standins reads the symbols of what ships: a verb, a noun and a
// mark that says the name exists for tests ("setClockForUnitTests", "mockMemoryReading",
// "setOverridePins"), in camel, Pascal or snake case, as a function, a variable, a member function, a
// class or a namespace. Made of the same parts with no mark, or with a word that only looks like one
// ("stubborn", "latest only", "override" last), a name passes.
struct NameMark {
    const char* words;
    int at;  // 0: between the verb and the noun; 1: after the noun; 2: in place of the verb
};
constexpr NameMark kHookMarks[] = {
    {"for tests", 1}, {"for testing", 1},    {"for unit tests", 1}, {"for integration tests", 1},
    {"for test", 1},  {"test only", 1},      {"test hook", 1},      {"test seam", 1},
    {"mock", 0},      {"fake", 0},           {"stub", 0},           {"stubbed", 0},
    {"mocked", 0},    {"simulated", 0},      {"mock", 2},           {"fake", 2},
    {"stub", 2},      {"simulate", 2},       {"override", 0},       {"override", 2},
    {"faults", 1},    {"fault injector", 1}, {"fault hook", 1},
};
constexpr const char* kPlainMarks[] = {"",         "override",     "overrides",  "defaults",
                                       "stubborn", "for latest",   "simulcast",  "latest only",
                                       "contest",  "format tests", "outstanding"};
constexpr const char* kVerbs[] = {"set", "use", "install", "make", "with", "reset", "load", "arm"};
constexpr const char* kNouns[] = {"clock",     "memory reading", "hub responses", "backend",
                                  "disk full", "pins",           "cache",         "listing caps"};
constexpr std::size_t kCasings = 3, kKinds = 5;

// The words in camel case (0), Pascal case (1) or snake case (2).
std::string cased(const std::vector<std::string>& words, std::size_t casing) {
    std::string name;
    for (const std::string& word : words) {
        if (casing == 2) {
            if (!name.empty()) name += '_';
            name += word;
        } else {
            name += word;
            if (casing == 1 || name.size() > word.size())
                name[name.size() - word.size()] =
                    static_cast<char>(std::toupper(static_cast<unsigned char>(word.front())));
        }
    }
    return name;
}

// The words of a phrase.
std::vector<std::string> wordsOf(const char* phrase) {
    std::vector<std::string> words;
    std::istringstream in(phrase);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

struct PlantedName {
    std::string code;  // in a namespace of its own
    std::string name;
    bool hook = false;
    std::string cell;
};

// The cell'th name: hooks first (mark × verb × noun × casing × kind), then the plain ones.
PlantedName plantedName(std::uint64_t cell) {
    const std::uint64_t hookCells = std::size(kHookMarks) * std::size(kVerbs) * std::size(kNouns) * kCasings * kKinds;
    const bool hook = cell < hookCells;
    const auto at =
        coordinates(hook ? cell : cell - hookCells, {hook ? std::size(kHookMarks) : std::size(kPlainMarks),
                                                     std::size(kVerbs), std::size(kNouns), kCasings, kKinds});
    std::vector<std::string> words;
    const auto add = [&](const char* phrase) {
        for (std::string& word : wordsOf(phrase)) words.push_back(std::move(word));
    };
    if (hook) {
        const NameMark& mark = kHookMarks[at[0]];
        add(mark.at == 2 ? mark.words : kVerbs[at[1]]);
        if (mark.at == 0) add(mark.words);
        add(kNouns[at[2]]);
        if (mark.at == 1) add(mark.words);
    } else {
        add(kVerbs[at[1]]);
        add(kNouns[at[2]]);
        add(kPlainMarks[at[0]]);
    }
    // A class or a namespace is named in Pascal case, whatever the casing drawn.
    const std::size_t kind = at[4];
    const std::string name = cased(words, kind >= 3 ? 1 : at[3]);
    static constexpr const char* kKindNames[] = {"function", "variable", "member function", "class", "namespace"};
    const std::string space = joined("n", std::to_string(cell));
    std::string code;
    switch (kind) {
        case 0: code = joined("void ", name, "() {}"); break;
        case 1: code = joined("int ", name, " = 1;"); break;
        case 2: code = joined("struct Holder { void ", name, "(); };\nvoid Holder::", name, "() {}"); break;
        case 3: code = joined("struct ", name, " { void run(); };\nvoid ", name, "::run() {}"); break;
        default: code = joined("namespace ", name, " { void run() {} }"); break;
    }
    return {joined("namespace ", space, " {\n", code, "\n}\n"), name, hook,
            joined(kKindNames[kind], " ", name, hook ? " (a hook)" : " (no hook)")};
}

// A build folder as check-no-standins reads it: the sidecar executable and the libraries of
// Vocalith/, objects compiled from sources of the folder the check sees as the repository.
class CheckNoStandinsBuild {
public:
    CheckNoStandinsBuild() {
        copyScript(folder_, "check-no-standins");
        fs::create_directories(build_ / "bin");
        fs::create_directories(build_ / "Vocalith");
        folder_.write("build/compile_commands.json", "[]\n");
    }
    const TempFolder& folder() const { return folder_; }
    const fs::path& build() const { return build_; }
    // Compiles each source (relative to the folder) into the object given (relative to the build).
    Ran compile(const std::vector<std::pair<std::string, std::string>>& units) const {
        std::string command = "true";
        for (const auto& [source, object] : units) {
            fs::create_directories((build_ / object).parent_path());
            command +=
                joined(" && ", compiler_, " -std=c++20 -c ", quoted(folder_ / source), " -o ", quoted(build_ / object));
        }
        return run(command);
    }
    Ran archive(const std::string& library, const std::vector<std::string>& objects) const {
        std::string command = joined("ar rcs ", quoted(build_ / library));
        for (const auto& object : objects) command += joined(" ", quoted(build_ / object));
        return run(command);
    }
    Ran link(const std::vector<std::string>& objects) const {
        std::string command = joined(compiler_, " -o ", quoted(build_ / "bin" / "AudioTapCLI"));
        for (const auto& object : objects) command += joined(" ", quoted(build_ / object));
        return run(command);
    }
    Ran check() const { return run(joined(quoted(folder_ / "scripts" / "check-no-standins"), " ", quoted(build_))); }

private:
    TempFolder folder_{"check-no-standins"};
    fs::path build_ = folder_ / "build";
    std::string compiler_ = VOCALITH_CXX_COMPILER;
};

// The entry the check prints for a library: from its name to the next library's.
std::string entryOf(const std::string& output, const std::string& library) {
    const std::size_t at = output.find(library + " holds");
    if (at == std::string::npos) return "";
    const std::size_t next = output.find(" holds ", at + library.size() + 6);
    const std::size_t end = next == std::string::npos ? output.size() : output.rfind('\n', next);
    return output.substr(at, end - at);
}

TEST(CheckNoStandins, RefusesEachGeneratedHookNameAndPassesEachPlainOne) {
    const CheckNoStandinsBuild build;
    build.folder().write("main.cpp", "int main() { return 0; }\n");
    ASSERT_EQ(build.compile({{"main.cpp", "main.o"}}).status, 0);
    ASSERT_EQ(build.link({"main.o"}).status, 0);
    const std::uint64_t hookCells = std::size(kHookMarks) * std::size(kVerbs) * std::size(kNouns) * kCasings * kKinds;
    const std::uint64_t cells =
        hookCells + std::size(kPlainMarks) * std::size(kVerbs) * std::size(kNouns) * kCasings * kKinds;
    // A seeded draw of each (VOCALITH_SPELLINGS_SEED repeats it), or every name (VOCALITH_SPELLINGS=all).
    const Draw draw = spellingDraw();
    const std::string repeat = draw.whole
                                   ? std::string("VOCALITH_SPELLINGS=all")
                                   : joined("VOCALITH_SPELLINGS_SEED=", std::to_string(draw.seed), " repeats the draw");
    std::set<std::uint64_t> drawn;
    std::mt19937_64 pick(draw.seed);
    if (draw.whole)
        for (std::uint64_t cell = 0; cell < cells; ++cell) drawn.insert(cell);
    while (drawn.size() < 60) drawn.insert(pick() % hookCells);
    while (drawn.size() < 120) drawn.insert(hookCells + pick() % (cells - hookCells));
    std::printf("check-no-standins names: %zu of %llu (%s)\n", drawn.size(), static_cast<unsigned long long>(cells),
                repeat.c_str());
    // Names of one verdict a library, at most 15 to a library (the check lists 20 symbols of each).
    std::vector<std::vector<PlantedName>> libraries;
    for (const bool hooks : {true, false}) {
        libraries.emplace_back();
        for (const std::uint64_t cell : drawn) {
            PlantedName name = plantedName(cell);
            if (name.hook != hooks) continue;
            if (libraries.back().size() == 15) libraries.emplace_back();
            libraries.back().push_back(std::move(name));
        }
    }
    std::vector<std::pair<std::string, std::string>> units;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        std::string code;
        for (const PlantedName& name : libraries[i]) code += name.code;
        const std::string unit = joined("names", std::to_string(i), ".cpp");
        build.folder().write(unit, code);
        units.emplace_back(unit, joined("names", std::to_string(i), ".o"));
    }
    for (std::size_t first = 0; first < units.size(); first += 100) {
        const std::vector<std::pair<std::string, std::string>> part(
            units.begin() + static_cast<std::ptrdiff_t>(first),
            units.begin() + static_cast<std::ptrdiff_t>(std::min(units.size(), first + 100)));
        const Ran compiled = build.compile(part);
        ASSERT_EQ(compiled.status, 0) << compiled.output;
    }
    for (std::size_t i = 0; i < libraries.size(); ++i)
        ASSERT_EQ(build.archive(joined("Vocalith/libnames", std::to_string(i), ".a"), {units[i].second}).status, 0);
    const Ran result = build.check();
    EXPECT_NE(result.status, 0) << result.output;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        const std::string entry = entryOf(result.output, joined("Vocalith/libnames", std::to_string(i), ".a"));
        for (const PlantedName& name : libraries[i]) {
            const bool named = entry.find(name.name) != std::string::npos;
            if (named == name.hook) continue;
            if (++wrong <= 20)
                ADD_FAILURE() << (name.hook ? "passed: " : "refused: ") << name.cell << " (" << repeat << ")\n"
                              << name.code << entry;
        }
    }
    EXPECT_EQ(wrong, 0u) << repeat;
}

// What ships defines nothing an object built from tests/ or tools/harness/ defines: a harness object
// archived into a product library, a test's object linked into the sidecar, a unity batch of test
// units, each is named with the unit it came from; a test's object whose names are all its own (in an
// anonymous namespace, registering with GoogleTest) is named by what it calls. Inline functions both
// hold, a program's main, and a test object that nothing shipped holds, pass.
TEST(CheckNoStandins, RefusesWhatWasBuiltFromTheTests) {
    const CheckNoStandinsBuild build;
    const TempFolder& folder = build.folder();
    const std::string shared = "inline int sharedCount(int x) { return x + 1; }\n";
    folder.write("Vocalith/Real.cpp", shared + "int realWork(int x) { return sharedCount(x); }\n");
    folder.write("tools/harness/Counter.cpp", shared + "int countedCalls(int x) { return sharedCount(x) * 2; }\n");
    folder.write("tests/support/Helper.cpp", shared + "int helpedRows(int x) { return sharedCount(x) * 3; }\n");
    folder.write("tests/support/Unrelated.cpp", "int notShipped() { return 4; }\nint main() { return 0; }\n");
    folder.write("tests/unity/Batched.cpp", "int batchedRows() { return 5; }\n");
    folder.write("tests/support/Registered.cpp",
                 "namespace testing { int registerTest(const char* name); }\n"
                 "namespace {\nconst int registered = testing::registerTest(\"Suite.Test\");\n}\n");
    const std::string unity = "tests/CMakeFiles/u.dir/Unity/unity_0_cxx.cxx";
    folder.write(joined("build/", unity), joined("#include \"", (folder / "tests/unity/Batched.cpp").string(), "\"\n"));
    // The sidecar, calling the product only, or a test's helper too.
    folder.write("main.cpp", "int realWork(int);\nint main() { return realWork(1); }\n");
    folder.write("helped.cpp",
                 "int realWork(int);\nint helpedRows(int);\nint main() { return realWork(1) + helpedRows(2); }\n");
    const std::vector<std::pair<std::string, std::string>> units = {
        {"Vocalith/Real.cpp", "Vocalith/CMakeFiles/real.dir/Real.cpp.o"},
        {"tools/harness/Counter.cpp", "tools/harness/CMakeFiles/harness.dir/Counter.cpp.o"},
        {"tests/support/Helper.cpp", "tests/CMakeFiles/support.dir/Helper.cpp.o"},
        {"tests/support/Unrelated.cpp", "tests/CMakeFiles/support.dir/Unrelated.cpp.o"},
        {joined("build/", unity), joined(unity, ".o")},
        {"main.cpp", "sidecar/CMakeFiles/AudioTapCLI.dir/main.cpp.o"},
        {"helped.cpp", "sidecar/CMakeFiles/AudioTapCLI.dir/helped.cpp.o"},
        {"tests/support/Registered.cpp", "tests/CMakeFiles/support.dir/Registered.cpp.o"},
    };
    const Ran compiled = build.compile(units);
    ASSERT_EQ(compiled.status, 0) << compiled.output;
    std::string database = "[";
    for (const auto& [source, object] : units) {
        const fs::path file = source.starts_with("build/") ? build.build() / source.substr(6) : folder / source;
        database += joined(database.size() > 1 ? ",\n" : "\n", "{\"directory\": \"", build.build().string(),
                           "\", \"command\": \"c++ -std=c++20 -o ", object, " -c ", file.string(), "\", \"file\": \"",
                           file.string(), "\"}");
    }
    folder.write("build/compile_commands.json", joined(database, "\n]\n"));

    // The product alone passes.
    ASSERT_EQ(build.archive("Vocalith/libreal.a", {units[0].second}).status, 0);
    ASSERT_EQ(build.link({units[5].second, units[0].second}).status, 0);
    const Ran clean = build.check();
    EXPECT_EQ(clean.status, 0) << clean.output;

    // A harness object and a unity batch of test units in product libraries, a test object in the sidecar.
    ASSERT_EQ(build.archive("Vocalith/libreal.a", {units[0].second, units[1].second}).status, 0);
    ASSERT_EQ(build.archive("Vocalith/libbatched.a", {units[4].second}).status, 0);
    ASSERT_EQ(build.archive("Vocalith/libregistered.a", {units[7].second}).status, 0);
    ASSERT_EQ(build.link({units[6].second, units[0].second, units[2].second}).status, 0);
    const Ran planted = build.check();
    EXPECT_NE(planted.status, 0) << planted.output;
    const std::string real = entryOf(planted.output, "Vocalith/libreal.a");
    EXPECT_NE(real.find("countedCalls(int) (as tools/harness/Counter.cpp defines it)"), std::string::npos)
        << planted.output;
    EXPECT_EQ(real.find("sharedCount"), std::string::npos) << planted.output;
    EXPECT_EQ(real.find("realWork"), std::string::npos) << planted.output;
    EXPECT_NE(
        entryOf(planted.output, "Vocalith/libbatched.a").find("batchedRows() (as tests/unity/Batched.cpp defines it)"),
        std::string::npos)
        << planted.output;
    const std::string sidecar = entryOf(planted.output, "bin/AudioTapCLI");
    EXPECT_NE(sidecar.find("helpedRows(int) (as tests/support/Helper.cpp defines it)"), std::string::npos)
        << planted.output;
    EXPECT_EQ(sidecar.find("main"), std::string::npos) << planted.output;
    EXPECT_NE(entryOf(planted.output, "Vocalith/libregistered.a")
                  .find("testing::registerTest(char const*) (GoogleTest's, which only tests call)"),
              std::string::npos)
        << planted.output;
    EXPECT_EQ(planted.output.find("notShipped"), std::string::npos) << planted.output;

    // Without the build's compile commands, what the tests built cannot be told: the check fails.
    fs::remove(build.build() / "compile_commands.json");
    const Ran blind = build.check();
    EXPECT_NE(blind.status, 0) << blind.output;
    EXPECT_NE(blind.output.find("compile_commands.json is missing"), std::string::npos) << blind.output;
}

#ifdef VOCALITH_LINKS_PRODUCT_FIRST
// Every test executable of a sanitized build is linked through cmake/link-product-first, so that the
// product's inline functions and templates keep their checked copies in the tests (CMakeLists.txt).
TEST(LinkProductFirst, LinksEveryTestExecutable) {
    const fs::path build = VOCALITH_BINARY_DIR;
    // The link rule of each target: its command line.
    std::map<std::string, std::string> commands;
    {
        const std::string rules = TempFolder::read(build / "CMakeFiles" / "rules.ninja");
        const std::regex rule(R"(\nrule (\S+)\n(?:  [^\n]*\n)*?  command = ([^\n]*))");
        for (std::sregex_iterator at(rules.begin(), rules.end(), rule), end; at != end; ++at)
            commands[(*at)[1]] = (*at)[2];
    }
    const std::string graph = TempFolder::read(build / "build.ninja");
    const std::regex link(R"(\nbuild ([^\s:]*_tests): (CXX_EXECUTABLE_LINKER__\S+))");
    int executables = 0;
    for (std::sregex_iterator at(graph.begin(), graph.end(), link), end; at != end; ++at) {
        ++executables;
        const auto command = commands.find((*at)[2]);
        ASSERT_NE(command, commands.end()) << (*at)[1];
        EXPECT_NE(command->second.find((sourceDir / "cmake" / "link-product-first").string() + " "), std::string::npos)
            << (*at)[1] << " is linked by: " << command->second;
    }
    // This executable among them.
    EXPECT_GT(executables, 1);
    EXPECT_NE(graph.find("/scripts_tests: CXX_EXECUTABLE_LINKER__"), std::string::npos);
}
#endif

}  // namespace
