// The rules that turn a job's attributes into figures, as plain functions
// of their inputs (no scheduler, no files): the paper its media names give,
// the bound on its copies, and the job report's counting of copies and
// sheets. Shared by the job report and the completed-job processing.
//
// Stateless; any thread.
#pragma once

#include <string>

#include "PrinterTypes.h"

namespace jobrules {

// The scheduler's bound on a job's copies when it does not say its own
// (MaxCopies of a stock scheduler).
constexpr int kDefaultMaxCopies = 9999;

// copies held to the scheduler's bound (maxCopies below 1: the default
// bound). Counts below 1 are left for the caller's own rule.
long long boundedCopies(long long copies, int maxCopies);

// The size a self-describing media name gives in its last part
// ("iso_a4_210x297mm", "na_letter_8.5x11in", "custom_w_4x6in", "100x150mm"),
// in hundredths of a millimetre; false for any other name.
bool selfDescribingMediaSize(const std::string& name, int* width, int* length);

// The paper size, in tenths of a millimetre, that the job's "Media"
// (mediaOption) and "media" attributes name: "w*h" in Media, a
// self-describing media name, Letter, Ledger, a name of the standard
// sizes (may be null), "wxh"; 0 x 0 when none of them gives one.
void paperSizeFromNames(const char* mediaOption, const char* media, const PaperSizeList* standardSizes,
                        int* width, int* length);

// The active standard size of that name (case ignored); false when none.
bool standardPaperSize(const PaperSizeList* standardSizes, const char* name, int* width, int* length);

// The job report's copies and sheets (per copy), settled from the
// scheduler's counts and the print dialog's (-1 where absent).
struct ReportCounts {
    int copies;
    int sheets;
};
ReportCounts reportCounts(int macCopies, int macSides, int copies, int sheets, int maxCopies);

}  // namespace jobrules
