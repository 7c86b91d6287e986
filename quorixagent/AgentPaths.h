// Fixed places quorixagent works with: the billing popup's bundle and its
// Activities folder, and the tracking server's upload request.
#pragma once

#define QUORIX_POPUP_BUNDLE "/Applications/Quorix/QuorixBillingPopup.app"
// The bundle's executable, relative to the bundle (what opening it starts).
#define QUORIX_POPUP_EXECUTABLE "Contents/MacOS/JavaApplicationStub"
// What the popup's command line shows: an extended regular expression (its
// dot matches any character) for looking at processes; the watchdog itself
// goes by the program a process runs.
#define QUORIX_POPUP_PATTERN "QuorixBillingPopup.app"

#define QUORIX_ACTIVITIES_FOLDER "/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Activities/"

#define QUORIX_ACTIVITY_UPLOAD_PATH "/QuorixWebservices/QuorixWebServicesExt.dll?AddQuorixActivity"
