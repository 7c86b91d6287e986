// Names for the cases of a table test, made from the row's description.
#pragma once

#include <cctype>
#include <string>

namespace qxtest {

// "a page 400,000 pt square" -> "APage400000PtSquare": what GoogleTest
// accepts as a case name, and still reads as the row it stands for.
inline std::string caseName(const std::string& description) {
    std::string name;
    bool wordStart = true;
    for (char c : description) {
        if (!isalnum(static_cast<unsigned char>(c))) {
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(toupper(static_cast<unsigned char>(c))) : c;
        wordStart = false;
    }
    return name;
}

}  // namespace qxtest
