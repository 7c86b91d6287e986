// The requests that this client sends to the tracking server's web service,
// with the paths exactly as the server expects them (case included). Every
// request goes through HttpClient, one connection per request; a request
// counts as answered only when the reply's status is 200.
// Constants only: any thread may use them.
#pragma once

// POST, body: the registration document (type "RegisterClient").
#define QUORIX_REGISTER_CLIENT_PATH "/QuorixWebServices/QuorixWebServicesExt.dll?RegisterClient"
// POST, body: the same document with type "UnRegisterClient".
#define QUORIX_UNREGISTER_CLIENT_PATH "/QuorixWebServices/QuorixWebServicesExt.dll?UnRegisterClient"
// POST, body: <DeviceList REMOTEHOST="computer"></DeviceList>; the reply is a
// DEVICELIST document of DeviceInfo elements.
#define QUORIX_SYNC_DEVICES_PATH "/QuorixWebServices/QuorixWebServicesExt.dll?SyncDevices"
// GET; the reply is the paper-size file, stored as it came.
#define QUORIX_PAPER_SIZES_PATH "/quorixwebservices/quorixwebservicesext.dll?getresource&id=PaperSizes.xml"
// POST, body: one activity document.
#define QUORIX_ADD_ACTIVITY_PATH "/QuorixWebservices/QuorixWebServicesExt.dll?AddQuorixActivity"

// The body of the last device-list reply answered with status 200.
#define QUORIX_SYNC_DEVICES_LOG "/tmp/syncdevices.log"
