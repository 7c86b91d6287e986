// TrackingState: what the tracking daemon must remember across a restart,
// each tracked device's last handled job and the unfinished jobs it still
// waits for, kept in a small XML file written atomically. Without it a
// restart would take every job that finished while the daemon was down as
// handled, and those jobs would never get an activity document.
//
// Used by the tracking loop's thread only.
#pragma once

#include "PrinterTypes.h"

#define QUORIX_TRACKING_STATE_FILE "/Applications/Quorix/QuorixTrackingState.xml"

class TrackingState {
public:
    explicit TrackingState(const char* path = QUORIX_TRACKING_STATE_FILE);

    // Puts the saved position back into every tracked printer that the file
    // names, when the saved job id is not above the printer's current one
    // (a scheduler whose job ids started again keeps the current position).
    // Returns the number of printers restored; 0 when there is no file.
    int restore(printer_t* printers, int count);

    // Saves the position of every tracked printer when it differs from what
    // was saved last. False when the file could not be written.
    bool save(const printer_t* printers, int count);

private:
    char path_[256];
    // A fingerprint of the last saved contents, to skip unchanged saves.
    unsigned long long lastSaved_ = 0;
};
