#pragma once
// Free-text diagnostics on standard error and the end of the process.
#include <cstdio>
#include <locale.h>
#include <string>
#include <string_view>

namespace tandu {

// printf-style text for diagnostic lines, where columns and fixed digits matter; cut at 255
// bytes, longer than any such line. Numbers are written as the C locale writes them whatever locale
// the process set ("0.5", never "0,5"): the calling thread formats under the C locale, its own
// locale back after.
template <class... Values>
std::string printed(const char* format, Values... values) {
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const locale_t previous = cLocale ? ::uselocale(cLocale) : static_cast<locale_t>(0);
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    if (previous) ::uselocale(previous);
    return text;
}

// Writes the line and a newline to standard error in one write; a failure is ignored.
void writeDiagnostic(std::string_view line);

// Writes the line and a newline to standard output in one write; a failure is ignored.
void writeOutputLine(std::string_view line);

// Flushes the standard streams and ends the process at once with the status: no static
// destructors run while other threads still work.
[[noreturn]] void exitProcess(int status);

}  // namespace tandu
