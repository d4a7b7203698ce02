// The header at the start of every component file of the file store:
// "DSHC1 <length>\n" and key=value fields holding the component's
// attributes (CompMeta), the data behind it; and those attributes as
// fields, which the RADOS engine keeps in its component records too.
#ifndef STOWAGE_DSSERVER_COMP_HEADER_H_
#define STOWAGE_DSSERVER_COMP_HEADER_H_

#include <cstdint>
#include <string>

#include "dsserver/store/store.h"

#include "libdswire/wire.h"

// The attributes of a component as key=value fields, as both engines keep
// them; the digest as it stands ("" = none).
void compMetaToFields(const CompMeta& meta, wire::Fields* f);
// False when `created` or `retainUntil` is not a number; a digest that is
// not 64 hex digits reads as none.
bool compMetaFromFields(wire::Fields& f, CompMeta* meta);

std::string formatCompHeader(const CompMeta& meta);
// Parses the header at the start of `data`; *headerLength gets its size.
// False when `data` does not start with a whole, well-formed header.
bool parseCompHeader(const std::string& data, CompMeta* meta, int64_t* headerLength);
// Reads the header from an open component file.
bool readCompHeader(int fd, CompMeta* meta, int64_t* headerLength);
// The header holds a fixed-width digest field, so that the digest of data
// that is still arriving can be filled in before the file is synced. False
// when the file has no such field (written before digests were kept).
bool writeCompDigest(int fd, const std::string& hex);
// SHA-256 (hex) of `length` bytes at `offset` of `fd`; "" when unreadable.
std::string digestOf(int fd, int64_t offset, int64_t length);

#endif  // STOWAGE_DSSERVER_COMP_HEADER_H_
