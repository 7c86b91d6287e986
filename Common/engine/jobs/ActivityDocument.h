// The activity document: the XML record of one print job that
// quorixtracking saves in the Activities folder and quorixagent uploads
// unchanged to the tracking server.
//
// Stateless; any thread may call (one document is built at a time per job).
#pragma once

#include "PrinterTypes.h"

#define QUORIX_ACTIVITIES_FOLDER "/Applications/Quorix/QuorixBillingPopup.app/Contents/Resources/Activities/"

// The settled figures and names of one job. Texts may be null (absent).
struct ActivityValues {
    const char* application;
    const char* jobUuid;
    const char* documentName;
    const char* userName;
    const char* dateText;
    const char* mediaOption;
    const char* media;
    const char* mediaType;
    int width;   // tenths of a millimetre
    int length;  // tenths of a millimetre
    int copies;
    int sheets;
    int colorSheets;  // -1 when colour detection was off
    int duplexCount;
};

// The document's text (free() it), or null when it cannot be made. Reads the
// preference forceusername, which replaces the user name when set.
char* buildActivityDocument(const activity_process_t* record, const ActivityValues& values);

// Why no server could charge or tell apart a document of these values (it
// would name no user, or carry no job uuid), or null when it could. The
// preference forceusername counts as the user name when set.
const char* whyNotBillable(const ActivityValues& values);
