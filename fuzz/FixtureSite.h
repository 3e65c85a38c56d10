#pragma once

#include <filesystem>
#include <set>
#include <string>

// The byte that every canary file is made of, and that no file inside the web root holds.
constexpr char kCanaryByte = '\xA7';

// A small site, built in a new temporary folder: a web root with files, folders and links,
// and canary files around it that no request may ever reach.
//   <folder>/canary.txt                    above the web root's folder
//   <folder>/site/canary.txt               beside the web root
//   <folder>/site/webrootx/canary.txt      in a sibling whose name begins with the root's
//   <folder>/site/outside/canary.txt       beside the folder that a link leads into
//   <folder>/site/outside/inner/inside.txt reached only through the link "up"
//   <folder>/site/webroot/...              index.html, empty.html, photo.old.gif, LICENSE,
//                                          docs/readme.txt, docs/page.htm, and the links
//                                          up -> outside/inner, alias -> docs and
//                                          self.txt -> index.html
struct FixtureSite {
    std::filesystem::path folder;
    std::filesystem::path site;
    // The web root in the server's own form, with "\" between folders.
    std::string webRootText;
    // Every body that a request may be served: the bytes of each file reachable from the
    // web root.
    std::set<std::string> servableBodies;
};

// Builds the site under the system's temporary folder. Ends the process with a message
// when the site cannot be built: the fuzz target is worthless without it.
FixtureSite BuildFixtureSite();
