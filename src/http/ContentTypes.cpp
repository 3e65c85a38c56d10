#include "http/ContentTypes.h"

namespace {

const char* const kDefaultContentType = "application/octet-stream";

// The process-wide table; empty until InitContentTypes fills it.
std::map<std::string, std::string>& Table() {
    static std::map<std::string, std::string> table;
    return table;
}

}  // namespace

void InitContentTypes() {
    // A function-local static is initialised exactly once; a thread that reaches it while
    // another fills the table waits until every row is in.
    static const bool filled = [] {
        std::map<std::string, std::string>& table = Table();
        table["html"] = "text/html";
        table["htm"] = "text/html";
        table["js"] = "application/x-javascript";
        table["bmp"] = "image/bmp";
        table["gif"] = "image/gif";
        table["jpeg"] = "image/jpeg";
        table["jpg"] = "image/jpeg";
        table["tif"] = "image/tiff";
        table["tiff"] = "image/tiff";
        return true;
    }();
    static_cast<void>(filled);
}

const std::map<std::string, std::string>& ContentTypes() {
    return Table();
}

std::string ContentTypeFor(const std::string& extension) {
    InitContentTypes();
    const std::map<std::string, std::string>& table = ContentTypes();
    auto row = table.find(extension);
    if (row == table.end()) {
        return kDefaultContentType;
    }
    return row->second;
}
