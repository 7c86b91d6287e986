// The two ways quorixtracking follows the printers, on the main thread:
// the event-driven loop (woken by the spool-folder watch) and the polling
// loop (a fixed interval). Both return once a stop was requested and the
// pass under way has ended; the event-driven loop also waits for the
// activity processor to write the queued jobs, and ends the process when
// that takes too long.
#pragma once

void StartTracking(bool queueJobs);
void TrackPrinters();
