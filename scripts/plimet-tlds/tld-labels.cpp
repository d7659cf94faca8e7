// Reads the public suffix list on standard input and prints the single-label suffixes of its ICANN
// section, upper-cased, internationalised ones in their ASCII ("XN--") form through ICU's IDNA.
#include <unicode/idna.h>
#include <unicode/unistr.h>

#include <iostream>
#include <memory>
#include <set>
#include <string>

int main() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(UIDNA_NONTRANSITIONAL_TO_ASCII, status));
  if (U_FAILURE(status)) return 2;
  std::set<std::string> labels;
  bool inIcann = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find("===BEGIN ICANN DOMAINS===") != std::string::npos) inIcann = true;
    if (line.find("===END ICANN DOMAINS===") != std::string::npos) inIcann = false;
    if (!inIcann || line.empty() || line.rfind("//", 0) == 0) continue;
    line = line.substr(0, line.find_first_of(" \t"));
    if (line.find('.') != std::string::npos || line.find('*') != std::string::npos || line[0] == '!') continue;
    icu::UnicodeString ascii;
    icu::IDNAInfo info;
    idna->labelToASCII(icu::UnicodeString::fromUTF8(line), ascii, info, status);
    if (U_FAILURE(status) || info.hasErrors()) {
      std::cerr << "not a label: " << line << "\n";
      return 1;
    }
    std::string out;
    ascii.toUpper().toUTF8String(out);
    labels.insert(out);
  }
  for (const std::string& label : labels) std::cout << label << "\n";
  return 0;
}
