/*
 * Engine-neutral helpers that every Store shares: retentionEnd turns a retention text into an end
 * time (0 none, -1 without end), and search streams a component through openRead() in 1 MiB
 * blocks.
 */
#include "dsserver/store/store.h"

#include <algorithm>
#include <memory>

#include "libdswire/wire.h"

bool Store::retentionEnd(const std::string& text, int64_t created, int64_t* until) {
  if (text.empty() || text == "none") {
    *until = 0;
    return true;
  }
  if (text == "infinite" || text == "event") {
    *until = -1;
    return true;
  }
  int64_t days = 0;
  // Only plain numbers from 0 to 10000000 days pass; the cap keeps days * 86400 at most
  // 864000000000.
  if (!wire::parseInt64(text, &days) || days < 0 || days > 10000000) return false;
  *until = days == 0 ? 0 : created + days * 86400;
  return true;
}

StoreStatus Store::search(const std::string& aid, const std::string& docid, const std::string& name,
                          const std::string& pattern, int64_t from, int maxHits,
                          std::vector<int64_t>* hits) {
  hits->clear();
  if (pattern.empty() || pattern.size() > 4096)
    return {StoreError::kBadRequest, "the pattern must have 1 to 4096 bytes"};
  if (from < 0) return {StoreError::kBadRequest, "negative offset"};
  if (maxHits <= 0) maxHits = 1000;
  std::unique_ptr<ComponentReader> reader;
  StoreStatus s = openRead(aid, docid, name, &reader);
  if (!s.ok()) return s;
  // A window of one block plus the last pattern length minus one bytes of
  // the block before, so that matches across block borders are found.
  const size_t block = 1 << 20;
  std::string window;
  int64_t windowStart = from;
  int64_t pos = from;
  std::vector<char> buffer(block);
  while (pos < reader->length() && static_cast<int>(hits->size()) < maxHits) {
    size_t n = static_cast<size_t>(std::min<int64_t>(block, reader->length() - pos));
    if (!reader->read(pos, buffer.data(), n))
      return {StoreError::kIo, "cannot read component '" + name + "': " + reader->lastError()};
    window.append(buffer.data(), n);
    pos += static_cast<int64_t>(n);
    size_t at = 0;
    while ((at = window.find(pattern, at)) != std::string::npos &&
           static_cast<int>(hits->size()) < maxHits) {
      hits->push_back(windowStart + static_cast<int64_t>(at));
      // Advancing by one rather than by the pattern length counts overlapping matches: "aa" in
      // "aaa" hits 0 and 1.
      ++at;
    }
    // The last pattern.size() - 1 bytes stay for the next block. They are too short to hold a
    // whole match, so none is counted twice. For "xyz" two bytes stay, and windowStart moves on by
    // the rest.
    size_t keep = std::min(window.size(), pattern.size() - 1);
    windowStart += static_cast<int64_t>(window.size() - keep);
    window.erase(0, window.size() - keep);
  }
  return {};
}
