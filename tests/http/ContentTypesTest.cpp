/*
 * Checks the lookup from file extension to content type case by case, then compares the whole
 * table with the expected rows. An extension matches only as written and without its dot, so
 * "Gif", ".gif" and "gif " all get application/octet-stream.
 */
#include "http/ContentTypes.h"

#include <gtest/gtest.h>

#include "ExpectedContentTypes.h"

namespace {

struct Case {
    const char* extension;
    const char* contentType;
};

TEST(ContentTypes, MatchesExtensionsExactlyAndDefaultsToOctetStream) {
    const char* const other = "application/octet-stream";
    const Case cases[] = {
        {"html", "text/html"}, {"htm", "text/html"},    {"js", "application/x-javascript"},
        {"bmp", "image/bmp"},  {"gif", "image/gif"},    {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"}, {"tif", "image/tiff"},   {"tiff", "image/tiff"},
        {"HTML", other},       {"Gif", other},          {"JPG", other},
        {"", other},           {".gif", other},         {" gif", other},
        {"gif ", other},       {"gi", other},           {"gifs", other},
        {"png", other},        {"css", other},          {"txt", other},
        {"ico", other},        {"site\\readme", other},
    };
    for (const Case& c : cases) {
        // The quotes make an empty extension, or a blank at either end, visible in a failure
        // message.
        EXPECT_EQ(ContentTypeFor(c.extension), c.contentType) << '"' << c.extension << '"';
    }
    // The lookups of extensions without a row left the table as it was.
    EXPECT_EQ(ContentTypes(), ExpectedContentTypes());
}

}  // namespace
