// What a job notice says once it is made fit for a desktop notification.
#include <gtest/gtest.h>

#include "NoticeText.h"

namespace {

TEST(NoticeTextTest, TheNoticeFollowsTheTimeLine) {
    struct Case {
        const char* content;
        bool notice;
        const char* text;
    } cases[] = {
        {"1700000000\njobid=12&user=ann", true, "jobid=12&user=ann"},
        {"1700000000\n", true, ""},                        // a notice without a query
        {"1700000000\nline one\nline two", true, "line one\nline two"},
        {"-5\nx=1", true, "x=1"},
        {"no time line", true, "no time line"},            // written by someone else
        {"12ab\nx=1", true, "12ab\nx=1"},
        {"", false, ""},                                   // being written, or truncated
    };
    for (const auto& c : cases) {
        std::string text = "unchanged";
        EXPECT_EQ(popup::noticeFromFile(c.content, &text), c.notice) << c.content;
        EXPECT_EQ(text, c.notice ? c.text : "unchanged") << c.content;
    }
}

// quorixhttp writes the query as it decoded it: the popup splits it into
// lines and decodes nothing again.
TEST(NoticeTextTest, AQueryIsShownAsLines) {
    struct Case {
        const char* text;
        const char* body;
    } cases[] = {
        {"jobid=12&user=ann lee&cost=0.30", "jobid: 12\nuser: ann lee\ncost: 0.30"},
        {"doc=c++ notes%20v2.pdf&share=50%", "doc: c++ notes%20v2.pdf\nshare: 50%"},  // never decoded twice
        {"&&jobid=1&&", "jobid: 1"},                       // empty pieces are dropped
        {"=lonely&flag&k=", "lonely\nflag\nk:"},
        {"k=a=b", "k: a=b"},
        {"k=\x07tab\tend\n", "k:  tab\tend"},              // control characters go, trailing blanks too
        {"name=\xc3\xa9l\xc3\xa8ve", "name: \xc3\xa9l\xc3\xa8ve"},  // UTF-8 kept
        {"name=\xff\xc3", "name: \xef\xbf\xbd\xef\xbf\xbd"},       // not UTF-8: U+FFFD
        {"new job", "new job"},                             // not a query: as it is
        {"bad \xc3\x28 byte", "bad \xef\xbf\xbd( byte"},
        {"<b>bold</b> & co", "<b>bold</b> & co"},          // escaping is the sender's business
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(popup::noticeBody(c.text), c.body) << c.text;
}

TEST(NoticeTextTest, MarkupIsEscaped) {
    EXPECT_EQ(popup::markupEscaped("<b>a</b> & \"q\" 'r' &amp;"),
              "&lt;b&gt;a&lt;/b&gt; &amp; \"q\" 'r' &amp;amp;");
    EXPECT_EQ(popup::markupEscaped("plain"), "plain");
}

}  // namespace
