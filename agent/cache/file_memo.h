#pragma once
// What the reader remembers of a stored file while it stays the same file
// (same device, inode and size): kept in memory only, so after a restart
// every file is read as new.
#include <sys/stat.h>

#include <string>

namespace agent::cache::parts {

// The file was delivered whole but could not be removed, or its refused
// records could not be set aside (it keeps them instead): not to be read
// again while it stays the same file.
bool isRememberedDelivered(const std::string& path, const struct stat& st);
void rememberDelivered(const std::string& path, const struct stat& st);
// The file is gone: what was remembered of it goes too.
void forgetFile(const std::string& path);
void resetFileMemoForTest();

}  // namespace agent::cache::parts
