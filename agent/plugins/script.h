#pragma once
// Script files of the plugin directory: name check, MD5 check and download.
// A script only ever reaches its path in the plugin directory whole (written
// to a temporary file, then renamed) and with the expected digest.
#include <chrono>
#include <string>
#include <string_view>

#include "basekit/common/status.h"

namespace agent::plugins {

// A name the service may give: a plain file name inside the plugin
// directory (not empty, not "." or "..", no "/" and no NUL).
bool IsPlainScriptName(std::string_view name);

// 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

// Makes sure dir + filename exists with the MD5 sum checksum, fetching it
// from plugin.wget + filename when it is missing or different, and makes it
// executable.
basekit::common::Status checkScript(const std::string& dir, const std::string& filename,
                                    const std::string& checksum);

// Fetches url + filename into dir + filename. The body is installed only
// when its digest is checksum (compared without regard to letter case);
// otherwise the file at the path stays as it was.
basekit::common::Status downloadScript(const std::string& url, const std::string& dir,
                                       const std::string& filename, const std::string& checksum);

// The limit of one download request.
inline constexpr std::chrono::seconds kDownloadTimeout{5};

}  // namespace agent::plugins
