// File helpers shared by the tests: whole-file reads and writes and
// temporary directories.
#ifndef STOWAGE_LIBBASE_TESTSUPPORT_FILES_H_
#define STOWAGE_LIBBASE_TESTSUPPORT_FILES_H_

#include <string>

// The whole content of a file ("" when it cannot be read).
std::string slurp(const std::string& path);
// Replaces the content of a file.
void spit(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);
// A new empty directory below /tmp whose name starts with `prefix`; "" on
// failure.
std::string makeTempDir(const std::string& prefix);

#endif  // STOWAGE_LIBBASE_TESTSUPPORT_FILES_H_
