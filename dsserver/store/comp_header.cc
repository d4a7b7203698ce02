/*
 * Converts component attributes to and from key=value fields and frames them as a header "DSHC1
 * <body length>\n<body>" at the start of a component file. formatCompHeader and parseCompHeader
 * are inverses on strings. readCompHeader reads just enough of a file to learn the length, then
 * hands the whole header to parseCompHeader. writeCompDigest later patches the 64-character digest
 * slot in place, which works only because formatCompHeader reserved that fixed width; digestOf
 * computes the value to put there.
 */
#include "dsserver/store/comp_header.h"

#include <errno.h>

#include <algorithm>
#include <vector>

#include "dsserver/store/fileio.h"
#include "libdswire/digest.h"
#include "libdswire/wire.h"

namespace {

// Upper bound on the body length a header may declare; larger values are refused before that many
// bytes are allocated or read.
constexpr int64_t kMaxHeader = wire::kMaxMetaLength + 4096;
constexpr size_t kDigestSlot = 64;  // hex digits of a SHA-256

}  // namespace

void compMetaToFields(const CompMeta& meta, wire::Fields* f) {
  (*f)["type"] = meta.type;
  (*f)["appType"] = meta.appType;
  (*f)["timestamp"] = meta.timestamp;
  (*f)["retention"] = meta.retention;
  (*f)["storageTier"] = meta.storageTier;
  (*f)["user"] = meta.user;
  (*f)["application"] = meta.application;
  (*f)["created"] = std::to_string(meta.created);
  (*f)["retainUntil"] = std::to_string(meta.retainUntil);
  (*f)["digest"] = meta.digest;
}

bool compMetaFromFields(wire::Fields& f, CompMeta* meta) {
  *meta = CompMeta();
  meta->type = f["type"];
  meta->appType = f["appType"];
  meta->timestamp = f["timestamp"];
  meta->retention = f["retention"];
  meta->storageTier = f["storageTier"];
  meta->user = f["user"];
  meta->application = f["application"];
  // A digest that fails digest::isHex, such as the row of dashes formatCompHeader puts in an empty
  // slot, leaves meta->digest empty.
  if (digest::isHex(f["digest"])) meta->digest = f["digest"];
  return wire::parseInt64(f["created"], &meta->created) &&
         wire::parseInt64(f["retainUntil"], &meta->retainUntil);
}

std::string formatCompHeader(const CompMeta& meta) {
  wire::Fields f;
  compMetaToFields(meta, &f);
  // A fixed-width slot, filled in once the data is all there.
  if (meta.digest.empty()) f["digest"] = std::string(kDigestSlot, '-');
  std::string body = wire::formatFields(f);
  // Example: a 120-byte body gives "DSHC1 120\n" followed by the body, 130 bytes in all.
  return "DSHC1 " + std::to_string(body.size()) + "\n" + body;
}

bool parseCompHeader(const std::string& data, CompMeta* meta, int64_t* headerLength) {
  if (data.compare(0, 6, "DSHC1 ") != 0) return false;
  size_t nl = data.find('\n');
  // The newline must come by offset 32, well inside the 40 bytes readCompHeader reads to find it.
  if (nl == std::string::npos || nl > 32) return false;
  int64_t length = 0;
  if (!wire::parseInt64(data.substr(6, nl - 6), &length) || length < 0 || length > kMaxHeader)
    return false;
  // The whole body must be present; bytes after it (the component data) are allowed and ignored.
  if (data.size() < nl + 1 + static_cast<size_t>(length)) return false;
  wire::Fields f;
  if (!wire::parseFields(data.substr(nl + 1, static_cast<size_t>(length)), &f)) return false;
  if (!compMetaFromFields(f, meta)) return false;
  *headerLength = static_cast<int64_t>(nl + 1) + length;
  return true;
}

bool readCompHeader(int fd, CompMeta* meta, int64_t* headerLength) {
  char first[40];
  // A file shorter than 40 bytes yields a shorter string; the checks below then fail on the
  // missing prefix or newline.
  int64_t n = fileio::preadFull(fd, first, sizeof first, 0);
  if (n < 0) return false;
  std::string start(first, static_cast<size_t>(n));
  size_t nl = start.find('\n');
  int64_t length = 0;
  if (start.compare(0, 6, "DSHC1 ") != 0 || nl == std::string::npos ||
      !wire::parseInt64(start.substr(6, nl - 6), &length) || length < 0 || length > kMaxHeader) {
    // Every malformed case reports EINVAL, so callers such as ioFailure get an errno text; a
    // failing pread keeps its own errno.
    errno = EINVAL;
    return false;
  }
  std::string all(nl + 1 + static_cast<size_t>(length), '\0');
  // Rereads from offset 0 so that parseCompHeader checks the prefix again, including its 32-byte
  // newline limit.
  if (fileio::preadFull(fd, all.data(), all.size(), 0) != static_cast<int64_t>(all.size())) {
    errno = EINVAL;
    return false;
  }
  if (!parseCompHeader(all, meta, headerLength)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

bool writeCompDigest(int fd, const std::string& hex) {
  CompMeta meta;
  int64_t headerLength = 0;
  if (!digest::isHex(hex) || !readCompHeader(fd, &meta, &headerLength)) return false;
  std::string header(static_cast<size_t>(headerLength), '\0');
  if (fileio::preadFull(fd, header.data(), header.size(), 0) != headerLength) return false;
  // The slot is found by its key after a newline, and it must be exactly 64 characters followed by
  // a newline, as formatCompHeader writes it; otherwise the file is left unchanged.
  size_t at = header.find("\ndigest=");
  if (at == std::string::npos) return false;
  at += 8;
  if (header.size() < at + kDigestSlot || header[at + kDigestSlot] != '\n') return false;
  // Overwrites the slot in place at its byte offset, so the header length and the data behind it
  // do not move.
  return fileio::pwriteAll(fd, hex.data(), hex.size(), static_cast<int64_t>(at));
}

std::string digestOf(int fd, int64_t offset, int64_t length) {
  Sha256 sha;
  // Reads in 1 MiB chunks; a length of 0 hashes no bytes, and any short read makes the result
  // empty rather than a digest of partial data.
  std::vector<char> buffer(1 << 20);
  while (length > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buffer.size())));
    if (fileio::preadFull(fd, buffer.data(), n, offset) != static_cast<int64_t>(n)) return "";
    sha.update(buffer.data(), n);
    offset += static_cast<int64_t>(n);
    length -= static_cast<int64_t>(n);
  }
  return sha.finish();
}
