#include "PDFProcessor.h"

#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "CountArithmetic.h"
#include "GzipSpoolFile.h"
#include "ImageDocument.h"
#include "JobAttributeRules.h"
#include "Preferences.h"
#include "psi_pagecount.h"

char PDFProcessor::g_etcPath[256] = {0};

namespace {

// Which comment fills which text, and how much of it is kept.
char* fieldFor(APDFInfo* info, const char* key, size_t* limit) {
    struct Entry { const char* key; char* field; size_t limit; };
    const Entry entries[] = {
        {"Title", info->title, 255},          {"For", info->author, 255},
        {"Author", info->author, 255},        {"Creator", info->creator, 255},
        {"CreationDate", info->creationDate, 64}, {"TargetDevice", info->producer, 255},
        {"Producer", info->producer, 255},
    };
    for (const auto& e : entries) {
        if (strcasecmp(key, e.key) == 0) {
            *limit = e.limit;
            return e.field;
        }
    }
    return nullptr;
}

// Gathers the kit's diagnostic text into lines for the log. The text comes
// from the document, so a line is cut short and only the first few go to
// the log; an interpreter error stands at the failure level.
struct KitDiagnostics {
    std::string line;
    int logged = 0;

    void end() {
        if (!line.empty() && logged < 8) {
            bool failure = line.compare(0, 6, "Error:") == 0 || line.find("ended early") != std::string::npos ||
                           line.find("ran out of time") != std::string::npos;
            Preferences::LogMsg(failure ? 3 : 6, "document kit: %s\n", line.c_str());
            ++logged;
        }
        line.clear();
    }
};

int logKitDiagnostics(int channel, void* context, int ch) {
    auto* diagnostics = static_cast<KitDiagnostics*>(context);
    if (channel != 2) return 0;
    if (ch < 0 || ch == '\n') {
        diagnostics->end();
    } else if (diagnostics->line.size() < 200) {
        diagnostics->line += static_cast<char>(ch);
    }
    return 0;
}

// An image prints one page per frame, on the paper the job gives (its size
// is left 0 here): fills info and returns true for an image file.
bool measureImage(int fd, APDFInfo* info) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return false;
    size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return false;
    ImageDocument picture = readImageDocument(static_cast<const unsigned char*>(map), size);
    munmap(map, size);
    if (!picture.isImage) return false;
    info->copies = 1;
    info->pages = picture.frames;
    info->colorPages = picture.colourFrames;
    info->duplex = false;
    return true;
}

}  // namespace

void PDFProcessor::InitLib() {
    if (g_etcPath[0] == '\0' && !getcwd(g_etcPath, sizeof g_etcPath)) g_etcPath[0] = '\0';
}

int PDFProcessor::ProcessFile(const char* path, APDFInfo* info) {
    psi_pagecount_result result;
    memset(&result, 0, sizeof result);
    InitLib();
    // The kit opens the content as it was opened here: the copy itself (no
    // link followed), or the decompressed data of a gzip-compressed copy.
    GzipSpoolFile content(path);
    if (!content.readable()) return -1;
    // The kit reads no image formats: an image is measured by its header.
    if (measureImage(content.fd(), info)) return 0;
    KitDiagnostics diagnostics;
    if (psi_pagecount_ex(const_cast<char*>(content.path()), &result, g_etcPath, logKitDiagnostics, &diagnostics) != 0)
        return -1;

    // A document may ask for any number of copies; the scheduler's bound
    // holds for them as for the job's own.
    const int copies = static_cast<int>(jobrules::boundedCopies(result.copies, info->maxCopies));
    info->copies = copies;
    info->pages = result.pages;
    info->colorPages = saturatingMultiply(result.colorPages, copies);
    info->duplex = result.duplex == 1;

    // Page size in inches: the point size when there is one, else the sums
    // of the box's coordinates (its size when it sits at the origin, the
    // page's size when the margins are equal).
    float w = 0, h = 0;
    bool settled = false;
    if (result.pageWidthPt > 0 && result.pageHeightPt > 0) {
        w = static_cast<float>(result.pageWidthPt / 72);
        h = static_cast<float>(result.pageHeightPt / 72);
        settled = w != 0 && h != 0;
    }
    if (!settled) {
        w = static_cast<float>(result.box[0] + result.box[2]);
        h = static_cast<float>(result.box[1] + result.box[3]);
        settled = w != 0 && h != 0;
    }

    if (result.dscCount != 0 && info->collectDocInfo != 0) {
        for (int i = 0; i < result.dscCount; ++i) {
            const char* key = psi_pagecount_GetNthKey(&result, i);
            const char* value = psi_pagecount_GetNthValue(&result, i);
            if (!key || !value) continue;
            const char* found = psi_pagecount_FindValue(&result, key);
            if (!found || strcmp(found, value) != 0) printf("LOOKUP FAILURE! %s != %s\n", value, found ? found : "");
            printf("DSC[%d] == %s: `%s`\n", i, key, value);

            size_t limit = 0;
            char* field = fieldFor(info, key, &limit);
            if (field) {
                size_t length = static_cast<size_t>(rt_strlen(value));
                if (length > limit) length = limit;
                memcpy(field, value, length);
                field[length] = '\0';
            } else if (!settled && strcasecmp(key, "PageBoundingBox") == 0 && value[0]) {
                float box[4] = {0, 0, 0, 0};
                sscanf(value, "%f %f %f %f", &box[0], &box[1], &box[2], &box[3]);
                w = (box[0] + box[2]) / 72;
                h = (box[1] + box[3]) / 72;
            }
        }
    }

    info->width = static_cast<int>(static_cast<double>(w) * 254);
    info->length = static_cast<int>(static_cast<double>(h) * 254);
    psi_pagecount_Discard(&result);
    return 0;
}

int stdiocb(int channel, void* /*context*/, int ch) {
    if (channel == 0) return 0;
    FILE* stream = channel == 1 ? stdout : stderr;
    if (ch < 0) {
        fflush(stream);
    } else {
        fputc(ch, stream);
    }
    return 0;
}
