/*
 * Builds the documents the job tests submit. makePostScript assembles DSC-structured PostScript
 * with one %%Page section per TestPage. writeDocument saves that text as it is, or runs
 * Ghostscript's pdfwrite on a temporary .ps file beside the target. gzipped packs a string with
 * zlib, and elementAttributes reads back one element's attributes through XmlUtil.
 */
#include "TestDocuments.h"

#include <unistd.h>
#include <zlib.h>

#include "Sandbox.h"
#include "XmlUtil.h"

namespace qxtest {

std::string makePostScript(const std::vector<TestPage>& pages, const std::string& extraHeader,
                           const std::string& setup) {
    std::string ps = "%!PS-Adobe-3.0\n%%Creator: (TestWriter)\n%%Title: (Test document)\n";
    // extraHeader goes in verbatim before %%EndComments, so each of its lines must bring its own
    // newline.
    ps += "%%Pages: " + std::to_string(pages.size()) + "\n" + extraHeader + "%%EndComments\n";
    ps += "%%BeginSetup\n" + setup + "\n%%EndSetup\n";
    int number = 1;
    for (const auto& page : pages) {
        // Label and ordinal are the same running number from 1; with no pages the text still has
        // header, setup and trailer and says %%Pages: 0.
        ps += "%%Page: " + std::to_string(number) + " " + std::to_string(number) + "\n";
        // Each page sets its own size, so one document can mix sizes; the default TestPage gives
        // [595 842].
        ps += "<< /PageSize [" + std::to_string(page.width) + " " + std::to_string(page.height) + "] >> setpagedevice\n";
        ps += page.paint + "\nshowpage\n";
        ++number;
    }
    ps += "%%Trailer\n%%EOF\n";
    return ps;
}

bool writeDocument(const std::string& path, const std::string& postScript, bool pdf) {
    if (!pdf) return writeFile(path, postScript);
    std::string source = path + ".ps";
    if (!writeFile(source, postScript)) return false;
    CommandResult r = runCommand({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                  "-o", path, source});
    // The temporary source is removed whether or not gs succeeded, and only the exit status
    // decides the result.
    unlink(source.c_str());
    return r.exitStatus == 0;
}

std::string gzipped(const std::string& text) {
    z_stream zs{};
    // 16 + MAX_WBITS asks for a gzip header and trailer instead of the zlib wrapper.
    if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
    // deflateBound sizes the buffer so that one deflate call with Z_FINISH completes the stream;
    // the buffer is then cut to total_out.
    std::string out(deflateBound(&zs, text.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // Even empty text yields a gzip header and trailer, so an empty result always means failure.
    return rc == Z_STREAM_END ? out : "";
}

std::map<std::string, std::string> elementAttributes(const std::string& path, const char* element) {
    std::map<std::string, std::string> result;
    XmlUtil xml;
    if (!xml.loadXMLFile(path.c_str())) return result;
    // The // path matches at any depth; only nodeTab[0], the first match in document order, is
    // read.
    xmlXPathObjectPtr found = xml.findMatching(xml.doc, BAD_CAST(std::string("//") + element).c_str());
    if (found && found->nodesetval && found->nodesetval->nodeNr > 0) {
        for (xmlAttrPtr a = found->nodesetval->nodeTab[0]->properties; a; a = a->next) {
            char* value = xml.getAttrText(found->nodesetval->nodeTab[0], reinterpret_cast<const char*>(a->name));
            result[reinterpret_cast<const char*>(a->name)] = value ? value : "";
            xmlFree(value);
        }
    }
    if (found) xmlXPathFreeObject(found);
    xml.close();
    return result;
}

std::string redBox() { return "1 0 0 setrgbcolor 100 100 200 200 rectfill"; }

std::string greyAndRichBlack() {
    return "0.5 setgray 50 50 100 100 rectfill "
           "0.5 0.5 0.5 setrgbcolor 200 50 100 100 rectfill "
           "0 0 0 setrgbcolor 50 200 100 100 rectfill "
           "0.6 0.5 0.5 1 setcmykcolor 200 200 100 100 rectfill "
           "0 0 0 0.5 setcmykcolor 50 350 100 100 rectfill";
}

}  // namespace qxtest
