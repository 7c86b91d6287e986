// A small list of paper sizes for the paper rules' tests: a standard size,
// one whose figures are not its name's, one not in use, one only in the list.
#pragma once

#include "PrinterTypes.h"

struct PaperSizeTable {
    papersize_t a4 = {"a4", 2100, 2970, true};
    papersize_t letterLike = {"Letter", 1, 1, true};
    papersize_t inactive = {"B5", 1760, 2500, false};
    papersize_t b5 = {"b5", 1820, 2570, true};
    PaperSizeList list = {&a4, &letterLike, &inactive, &b5};
};
