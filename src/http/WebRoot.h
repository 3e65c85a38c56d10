#pragma once

#include <string>

// Returns the web root for the running executable (see WebRootFor), or an empty text when
// the server cannot find its own folders from its executable's path: then no file is
// served.
std::string GetWebRoot();

// Returns the folder "webroot" inside the parent of the folder that holds the executable
// at executablePath ("C:\srv\bin\server.exe" gives "C:\srv\webroot"). For an executable in
// the root folder of a drive ("C:\server.exe") it is the relative path "webroot". Returns an
// empty text when executablePath holds no "\" at all.
std::string WebRootFor(const std::string& executablePath);
