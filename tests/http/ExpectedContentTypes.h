#pragma once

#include <map>
#include <string>

// The nine rows that the content-type table must hold, no more and no fewer.
inline std::map<std::string, std::string> ExpectedContentTypes() {
    return {
        {"html", "text/html"}, {"htm", "text/html"},  {"js", "application/x-javascript"},
        {"bmp", "image/bmp"},  {"gif", "image/gif"},  {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"},
    };
}
