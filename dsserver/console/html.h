// Small pieces of the console's pages: escaping, numbers and times as
// people read them, and bar charts as SVG drawn on the server (no script,
// no inline style, so a strict Content-Security-Policy holds).
#ifndef STOWAGE_DSSERVER_CONSOLE_HTML_H_
#define STOWAGE_DSSERVER_CONSOLE_HTML_H_

#include <cstdint>
#include <string>
#include <vector>

namespace html {

// Text for an element or a quoted attribute: & < > " ' escaped, control
// bytes and bytes that are no UTF-8 shown as U+FFFD.
std::string escape(const std::string& text);
// A path segment or query value in a link (percent-encoded, then escaped).
std::string url(const std::string& text);
// "2026-12-13T21:16:22Z" (UTC); "-" for 0.
std::string isoTime(int64_t seconds);
// "2026-12-13" of a time.
std::string isoDate(int64_t seconds);
// "YYYY-MM-DD" at 00:00 UTC; false for anything else.
bool parseDate(const std::string& text, int64_t* seconds);
// "1.5 MiB", "512 B".
std::string bytes(int64_t n);
// "3 d 4 h", "5 min", "12 s".
std::string age(int64_t seconds);
// "none", "forever" or the end's time, as dsctl shows a retention.
std::string retention(int64_t retainUntil);

// A bar chart of `values` (oldest first) with a title, a label under the
// first and the last bar, and each bar's value as its tooltip.
std::string barChart(const std::string& title, const std::vector<int64_t>& values,
                     const std::string& firstLabel, const std::string& lastLabel,
                     const std::string& barClass);

}  // namespace html

#endif  // STOWAGE_DSSERVER_CONSOLE_HTML_H_
