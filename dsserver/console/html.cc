/*
 * Turns raw values into text for the console's pages. escape makes any bytes usable as element
 * text or a quoted attribute. The time, size and age helpers format numbers for people, and
 * parseDate checks a date typed into a form. barChart builds an SVG figure and passes each piece
 * of caller text through escape. The functions share no state.
 */
#include "dsserver/console/html.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>

#include "libdswire/utf8.h"
#include "libdswire/wire.h"

namespace html {

std::string escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Steps one UTF-8 sequence at a time, as measured by utf8::sequenceLength. Multi-byte characters
  // are copied whole, and markup characters can only match as single bytes.
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    size_t n = utf8::sequenceLength(text, i);
    // An invalid sequence (length 0) gives one U+FFFD and advances a single byte, so "\xc0\xbc"
    // becomes two replacement characters. Single control bytes and DEL are replaced too, except
    // tab.
    if (n == 0 || (n == 1 && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) && c != '\t')) {
      out += "\xef\xbf\xbd";
      i += n ? n : 1;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

std::string url(const std::string& text) { return escape(wire::encode(text)); }

std::string isoTime(int64_t seconds) {
  if (seconds == 0) return "-";
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  char buf[32];
  // Gives "?" when the time cannot be broken down or formatted.
  if (!gmtime_r(&t, &tm) || !strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm)) return "?";
  return buf;
}

// For 0, isoTime gives "-", which substr keeps as it is.
std::string isoDate(int64_t seconds) { return isoTime(seconds).substr(0, 10); }

bool parseDate(const std::string& text, int64_t* seconds) {
  int y = 0, m = 0, d = 0, used = 0;
  // The size check and used == 10 refuse short fields and trailing text, such as "26-12-13" or
  // "2026-12-13x".
  if (text.size() != 10 || sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &used) != 3 ||
      used != 10 || y < 1970 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31)
    return false;
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  time_t t = timegm(&tm);
  // timegm normalizes an out-of-range day, so 2026-02-31 comes back with a different tm_mday and
  // is refused.
  if (t < 0 || tm.tm_mday != d) return false;  // 2026-02-31 and the like
  *seconds = t;
  return true;
}

std::string bytes(int64_t n) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n);
  int u = 0;
  // Divides by 1024 until the value falls below it or reaches PiB. 1536 gives "1.5 KiB", while
  // plain bytes print without decimals, as in "512 B".
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, kUnits[u]);
  return buf;
}

// Negative ages show as "0 s". Each unit holds until the value reaches two of the next, so 93784 s
// gives "26 h 3 min", not days.
std::string age(int64_t s) {
  if (s < 0) s = 0;
  if (s < 120) return std::to_string(s) + " s";
  if (s < 7200) return std::to_string(s / 60) + " min";
  if (s < 2 * 86400)
    return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
  return std::to_string(s / 86400) + " d " + std::to_string(s % 86400 / 3600) + " h";
}

std::string retention(int64_t retainUntil) {
  if (retainUntil == 0) return "none";
  if (retainUntil < 0) return "forever";
  return isoTime(retainUntil);
}

std::string barChart(const std::string& title, const std::vector<int64_t>& values,
                     const std::string& firstLabel, const std::string& lastLabel,
                     const std::string& barClass) {
  const int width = 480, height = 120, top = 8, bottom = 20;
  int64_t most = 0;
  int64_t sum = 0;
  for (int64_t v : values) {
    most = std::max(most, v);
    sum += v;
  }
  // At least 1, so an all-zero series draws no bars instead of dividing by zero.
  int64_t scale = std::max<int64_t>(most, 1);
  std::string out = "<figure class=\"chart\"><figcaption>" + escape(title) + " (" +
                    std::to_string(sum) + " in all, at most " + std::to_string(most) +
                    ")</figcaption><svg viewBox=\"0 0 " + std::to_string(width) + " " +
                    std::to_string(height) + "\" role=\"img\" aria-label=\"" + escape(title) +
                    "\">";
  // Each value gets an equal slot of the 480 units. With 3 values a slot is 160 wide, and its bar
  // is 158 wide, starting 1 unit in.
  double slot = values.empty() ? width : static_cast<double>(width) / values.size();
  int plot = height - top - bottom;
  char buf[256];
  for (size_t i = 0; i < values.size(); ++i) {
    // Heights scale to the 92-unit plot between the top and bottom margins. Nonzero values get at
    // least 1 unit so they stay visible. Example: 5 against a largest 10 gives 46, drawn from y
    // 54.
    double h = values[i] == 0 ? 0 : std::max(1.0, static_cast<double>(values[i]) * plot / scale);
    snprintf(buf, sizeof buf,
             "<rect class=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\">"
             "<title>%lld</title></rect>",
             escape(barClass).c_str(), i * slot + 1, top + plot - h, std::max(1.0, slot - 2), h,
             static_cast<long long>(values[i]));
    out += buf;
  }
  snprintf(buf, sizeof buf,
           "<line class=\"axis\" x1=\"0\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>"
           "<text x=\"0\" y=\"%d\">",
           top + plot, width, top + plot, height - 4);
  out += buf;
  out += escape(firstLabel) + "</text><text x=\"" + std::to_string(width) + "\" y=\"" +
         std::to_string(height - 4) + "\" class=\"end\">" + escape(lastLabel) +
         "</text></svg></figure>";
  return out;
}

}  // namespace html
