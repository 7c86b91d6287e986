// Stands in for a desktop notification service in the tests: owns
// org.freedesktop.Notifications on the session bus at ADDRESS, answers
// GetServerInformation and GetCapabilities (with the capabilities given),
// and appends every Notify call to RECORDS as one line of tab-separated
// fields: app_name, replaces_id, app_icon, summary, body, expire_timeout
// (backslash, tab and line feed written as \\, \t and \n). RECORDS is
// created once the name is owned.
//
//   notification_standin ADDRESS RECORDS [CAPABILITY]...
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* gRecords = nullptr;
std::vector<std::string> gCapabilities;
uint32_t gLastId = 0;

std::string escaped(const char* text) {
    std::string out;
    for (const char* c = text; *c; ++c) {
        if (*c == '\\') out += "\\\\";
        else if (*c == '\t') out += "\\t";
        else if (*c == '\n') out += "\\n";
        else out += *c;
    }
    return out;
}

int notify(sd_bus_message* m, void*, sd_bus_error*) {
    const char *app, *icon, *summary, *body;
    uint32_t replaces;
    int32_t timeout;
    int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    if (r >= 0) r = sd_bus_message_skip(m, "asa{sv}");
    if (r >= 0) r = sd_bus_message_read(m, "i", &timeout);
    if (r < 0) return r;
    FILE* out = fopen(gRecords, "a");
    if (!out) return -EIO;
    fprintf(out, "%s\t%u\t%s\t%s\t%s\t%d\n", escaped(app).c_str(), replaces, escaped(icon).c_str(),
            escaped(summary).c_str(), escaped(body).c_str(), timeout);
    fclose(out);
    return sd_bus_reply_method_return(m, "u", ++gLastId);
}

int capabilities(sd_bus_message* m, void*, sd_bus_error*) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& c : gCapabilities)
        if (r >= 0) r = sd_bus_message_append(reply, "s", c.c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int serverInformation(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "ssss", "notification-standin", "quorix-tests", "1", "1.2");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", serverInformation, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: notification_standin ADDRESS RECORDS [CAPABILITY]...\n");
        return 2;
    }
    gRecords = argv[2];
    for (int i = 3; i < argc; ++i) gCapabilities.push_back(argv[i]);
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                     kVtable, nullptr);
    if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0);
    if (r < 0) {
        fprintf(stderr, "notification_standin: %s\n", strerror(-r));
        return 1;
    }
    FILE* ready = fopen(gRecords, "a");
    if (!ready) return 1;
    fclose(ready);
    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) return 1;
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
    }
}
