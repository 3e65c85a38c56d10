#include "http/ContentTypes.h"

namespace {

const char* const kDefaultContentType = "application/octet-stream";

std::map<std::string, std::string> MakeContentTypes() {
    std::map<std::string, std::string> table;
    table["html"] = "text/html";
    table["htm"] = "text/html";
    table["js"] = "application/x-javascript";
    table["bmp"] = "image/bmp";
    table["gif"] = "image/gif";
    table["jpeg"] = "image/jpeg";
    table["jpg"] = "image/jpeg";
    table["tif"] = "image/tiff";
    table["tiff"] = "image/tiff";
    return table;
}

}  // namespace

const std::map<std::string, std::string>& ContentTypes() {
    // A function-local static is initialised exactly once; a thread that reaches it while
    // another initialises it waits until the table is complete.
    static const std::map<std::string, std::string> table = MakeContentTypes();
    return table;
}

void InitContentTypes() {
    static_cast<void>(ContentTypes());
}

std::string ContentTypeFor(const std::string& extension) {
    const std::map<std::string, std::string>& table = ContentTypes();
    auto row = table.find(extension);
    if (row == table.end()) {
        return kDefaultContentType;
    }
    return row->second;
}
