// NoticeWatch: follows the job notification file through inotify on its
// folder. quorixhttp rewrites the file in place at every notice (another
// writer may replace it by a rename), so the watch looks at the file each
// time a writer closes it or a file is moved in under its name, and hands
// out a content only when it differs from the last one seen.
//
// Owns its inotify descriptor. One thread uses an object.
#pragma once

#include <string>

namespace popup {

class NoticeWatch {
public:
    NoticeWatch(const std::string& folder, const std::string& name);
    ~NoticeWatch();
    NoticeWatch(const NoticeWatch&) = delete;
    NoticeWatch& operator=(const NoticeWatch&) = delete;

    // Starts watching the folder. The file's content at this moment counts
    // as seen: it was written before this program ran. False (errno set) when
    // the folder cannot be watched, for instance while it does not exist.
    bool start();
    bool active() const { return fd_ >= 0; }
    // The descriptor to wait on for readability; -1 while not active.
    int fd() const { return fd_; }

    // Takes the events that arrived. True, with the file's content in
    // *content, when it holds a notice not seen before. When the folder was
    // removed or moved the watch ends (active() turns false).
    bool takeEvents(std::string* content);

private:
    void end();
    std::string readNotice() const;

    std::string folder_;
    std::string name_;
    int fd_ = -1;
    std::string seen_;
};

}  // namespace popup
