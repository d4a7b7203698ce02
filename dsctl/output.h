// dsctl's texts: JSON strings, times as operators read and write them.
#ifndef STOWAGE_DSCTL_OUTPUT_H_
#define STOWAGE_DSCTL_OUTPUT_H_

#include <stdint.h>

#include <string>

// `text` as a JSON string with its quotes; bytes that are no UTF-8 become
// U+FFFD.
std::string jsonString(const std::string& text);

// Seconds since 1970 as "YYYY-MM-DDTHH:MM:SSZ" (UTC).
std::string isoTime(int64_t seconds);

// A time given on the command line: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM",
// "YYYY-MM-DDTHH:MM:SS" (UTC, a trailing "Z" allowed) or "@SECONDS".
// False for anything else.
bool parseTime(const std::string& text, int64_t* seconds);

// A retention end as dsctl prints it: "none", "forever" or an isoTime.
std::string retentionText(int64_t retainUntil);

#endif  // STOWAGE_DSCTL_OUTPUT_H_
