// Further document and component operations: buffers, block access,
// reading, deleting, status, lock, cache and searches.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "libdsc2/state.h"
#include "libio/io.h"

namespace {

// Each piece moved through readPart is at most this size, so a 150000-byte read takes pieces of
// 64000, 64000 and 22000 bytes.
constexpr int64_t kPiece = 64000;

// Component being written or read block by block.
struct BlockState {
  // The archive id, docid and name of the component that is open; written adds up the lengths of
  // the blocks written so far.
  Block block;
  bool writing = false;
  bool reading = false;
};
// A single process-wide state, so only one component is open for block access at a time;
// dscCompCreate and dscCompOpenRead each replace it whole, flags included.
BlockState blocks;

// With needName false, as in document-level calls, a null name passes. The error is logged here,
// so callers just return.
bool params(Log& log, const char* docid, const char* archiv_id, const char* name, bool needName) {
  if (docid && archiv_id && (!needName || name)) return true;
  DSC_ERROR("wrong function parameter: docid='%s' archiv_id='%s' name='%s'", str(docid),
            str(archiv_id), str(name));
  return false;
}

bool bufferParams(Log& log, const char* buffer, int length) {
  // A null buffer is accepted only when the length is 0.
  if (length >= 0 && (buffer || length == 0)) return true;
  DSC_ERROR("wrong function parameter: length=%d", length);
  return false;
}

// Opens `file` for appending (created with mode 0666).
int openTarget(Log& log, const char* file, bool truncate) {
  // Without truncation, as in dscReadPartComp, new bytes go after whatever the file already holds;
  // the 0666 mode is still reduced by the umask.
  int flags = O_CREAT | O_RDWR | O_APPEND | (truncate ? O_TRUNC : 0);
  int fd = io::openFile(file, flags, 0666);
  if (fd < 0)
    DSC_ERROR("cannot open file '%s'; the call of function open('%s',..) failed:'%s'", file, file,
              strerror(errno));
  return fd;
}

// Returns 1 or 0; callers do not close fd again after this call.
int finishTarget(Log& log, int fd, const char* file) {
  if (!io::syncClose(fd)) {
    DSC_ERROR("cannot write file '%s'; the call of function fsync() or close() failed:'%s'", file,
              strerror(errno));
    return 0;
  }
  return 1;
}

// Reads [offset, offset + length) of a component in pieces and appends
// them to `fd`.
int readPieces(Log& log, const char* docid, const char* archiv_id, const char* name, int64_t offset,
               int64_t length, int fd, const char* file) {
  // One buffer of a single piece is reused for the whole range.
  std::vector<char> buf(static_cast<size_t>(kPiece));
  int64_t done = 0;
  while (done < length) {
    int64_t want = std::min(kPiece, length - done);
    // A failed piece stops the loop; the pieces already written stay in fd.
    if (!transport().readPart(log, docid, archiv_id, name, offset + done, want, buf.data()))
      return 0;
    if (!io::writeAll(fd, buf.data(), static_cast<size_t>(want))) {
      DSC_ERROR("cannot write file '%s'; the call of function write() failed:'%s'", file,
                strerror(errno));
      return 0;
    }
    done += want;
  }
  return 1;
}

// A meta document member into `file`: written beside the target and renamed
// when whole, so that a failed read leaves no truncated file behind.
int readMember(Log& log, const char* docid, const char* archiv_id, const Place& place,
               const char* file) {
  log.msg(__LINE__, 8,
          "document '%s' found in component META_DOCUMENT at offset=%lld "
          "length=%lld",
          docid, static_cast<long long>(place.offset), static_cast<long long>(place.length));
  std::string part = std::string(file) + ".part";
  // Truncating removes anything left in the ".part" file by an earlier failed attempt.
  int fd = openTarget(log, part.c_str(), true);
  if (fd < 0) return 0;
  // The read addresses the containing component given by place, starting at place.offset, not the
  // requested member.
  if (!readPieces(log, place.docid.c_str(), archiv_id, place.name.c_str(), place.offset,
                  place.length, fd, file)) {
    close(fd);
    unlink(part.c_str());
    return 0;
  }
  if (!finishTarget(log, fd, file)) {
    unlink(part.c_str());
    return 0;
  }
  // The ".part" file lies in the target's directory, so rename replaces the target in one step and
  // a reader sees either the old file or the complete new one.
  if (rename(part.c_str(), file) != 0) {
    DSC_ERROR("cannot rename '%s' to '%s': %s", part.c_str(), file, strerror(errno));
    unlink(part.c_str());
    return 0;
  }
  // The new name is on disk before the caller hears of success.
  if (!io::syncParentDirectory(file)) {
    DSC_ERROR("cannot sync the directory of '%s': %s", file, strerror(errno));
    return 0;
  }
  return 1;
}

}  // namespace

int dscAddComp(const char* docid, const char* archiv_id, const char* name, const char* type,
               const char* buffer, int length, const char* app_type) {
  LOG_SCOPE("dsc", "dscAddComp");
  log.msg(__LINE__, 9,
          "par:(docid='%s',archiv_id='%s',name='%s',type='%s',length=%d,"
          "app_type='%s')",
          str(docid), str(archiv_id), str(name), str(type), length, str(app_type));
  if (!params(log, docid, archiv_id, name, true)) return 0;
  if (!bufferParams(log, buffer, length)) return 0;
  // Returns whatever the transport returns; the parameter checks only rule out null ids and a bad
  // buffer or length.
  return transport().addComp(log, docid, archiv_id, name, type, buffer, length, app_type);
}

int dscAppendComp(const char* docid, const char* archiv_id, const char* name, const char* type,
                  const char* buffer, int length, const char* app_type, int create_flag) {
  LOG_SCOPE("dsc", "dscAppendComp");
  log.msg(__LINE__, 9,
          "par:(docid='%s',archiv_id='%s',name='%s',type='%s',length=%d,"
          "app_type='%s',create_flag=%d)",
          str(docid), str(archiv_id), str(name), str(type), length, str(app_type), create_flag);
  if (!params(log, docid, archiv_id, name, true)) return 0;
  if (!bufferParams(log, buffer, length)) return 0;
  // create_flag is passed through unchanged; its meaning rests with the transport.
  return transport().appendComp(log, docid, archiv_id, name, type, buffer, length, app_type,
                                create_flag);
}

int dscCompCreate(const char* archiv_id, const char* pool, const char* name, const char* type,
                  int64_t size, const char* app_type) {
  LOG_SCOPE("dsc", "dscCompCreate");
  log.msg(__LINE__, 9,
          "par:(archiv_id='%s',pool='%s',name='%s',type='%s',size=%lld,"
          "app_type='%s')",
          str(archiv_id), str(pool), str(name), str(type), static_cast<long long>(size),
          str(app_type));
  // Only archiv_id and name are required; pool, type and app_type may be null.
  if (!archiv_id || !name) {
    DSC_ERROR("wrong function parameter: archiv_id='%s' name='%s'", str(archiv_id), str(name));
    return 0;
  }
  // The state is reset before the create, so a failed create leaves no component open.
  blocks = BlockState();
  Transport& t = transport();
  // The docid comes from the transport, not from the caller, and is kept in blocks for the
  // following block writes.
  CompWrite w{archiv_id, pool, t.openDocid(), name, type, app_type, "", "", ""};
  if (!t.createForBlocks(log, w, size)) return 0;
  blocks.block.archiveId = archiv_id;
  blocks.block.docid = w.docid;
  blocks.block.name = name;
  // The writing flag is set only once the transport has created the component.
  blocks.writing = true;
  return 1;
}

int dscCompWriteBlock(const char* buf, int len, int64_t offset) {
  LOG_SCOPE("dsc", "dscCompWriteBlock");
  log.msg(__LINE__, 9, "par:(len=%d,offset=%lld)", len, static_cast<long long>(offset));
  // A null buf is accepted only with len 0; the offset is not checked here and is passed on
  // unchanged.
  if (!blocks.writing || len < 0 || (!buf && len > 0)) {
    DSC_ERROR(
        "wrong function call: no component is open for writing or "
        "len=%d is wrong",
        len);
    return 0;
  }
  if (!transport().writeBlock(log, blocks.block, buf, len, offset)) return 0;
  // written grows only after the transport accepts the block.
  blocks.block.written += len;
  return 1;
}

int dscCompClose() {
  LOG_SCOPE("dsc", "dscCompClose");
  bool was = blocks.writing;
  // The flag is cleared before closeWrite, so a failed close leaves nothing open; a close with
  // nothing open returns 1.
  blocks.writing = false;
  if (!was) return 1;
  return transport().closeWrite(log);
}

int dscCompOpenRead(const char* docid, const char* archiv_id, const char* name) {
  LOG_SCOPE("dsc", "dscCompOpenRead");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s')", str(docid), str(archiv_id),
          str(name));
  if (!params(log, docid, archiv_id, name, true)) return 0;
  blocks = BlockState();
  if (!transport().openRead(log, docid, archiv_id, name)) return 0;
  blocks.block.archiveId = archiv_id;
  blocks.block.docid = docid;
  blocks.block.name = name;
  // Reading starts only after openRead succeeds, so a failed open leaves blocks empty.
  blocks.reading = true;
  return 1;
}

int dscCompReadBlock(char* buf, int64_t offset, int len) {
  LOG_SCOPE("dsc", "dscCompReadBlock");
  log.msg(__LINE__, 9, "par:(offset=%lld,len=%d)", static_cast<long long>(offset), len);
  // Misuse returns -1 rather than 0; otherwise the transport's result is passed back.
  if (!blocks.reading || !buf || len < 0 || offset < 0) {
    DSC_ERROR(
        "wrong function call: no component is open for reading or "
        "len=%d is wrong",
        len);
    return -1;
  }
  return transport().readBlock(log, blocks.block, buf, offset, len);
}

int dscCompCloseRead() {
  LOG_SCOPE("dsc", "dscCompCloseRead");
  bool was = blocks.reading;
  // The same pattern as dscCompClose: the flag is cleared first, and closing with nothing open
  // returns 1.
  blocks.reading = false;
  if (!was) return 1;
  return transport().closeRead(log);
}

int dscReadComp(const char* docid, const char* archiv_id, const char* name, const char* file) {
  LOG_SCOPE("dsc", "dscReadComp");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s',file='%s')", str(docid),
          str(archiv_id), str(name), str(file));
  if (!params(log, docid, archiv_id, name, true) || !file) {
    if (!file) DSC_ERROR("wrong function parameter: file='NULL'");
    return 0;
  }
  Place place;
  if (!transport().locate(log, docid, archiv_id, name, &place)) return 0;
  // A non-negative place.length marks a member stored inside another component, which is read
  // through readMember; a negative length means the component stands alone and the transport reads
  // it whole.
  if (place.length >= 0) return readMember(log, docid, archiv_id, place, file);
  return transport().readFile(log, docid, archiv_id, name, file);
}

int dscReadPartComp(const char* docid, const char* archiv_id, const char* name, int64_t offset,
                    int64_t length, const char* file) {
  LOG_SCOPE("dsc", "dscReadPartComp");
  log.msg(__LINE__, 9,
          "par:(docid='%s',archiv_id='%s',name='%s',offset=%lld,length=%lld,"
          "file='%s')",
          str(docid), str(archiv_id), str(name), static_cast<long long>(offset),
          static_cast<long long>(length), str(file));
  if (!params(log, docid, archiv_id, name, true) || !file || offset < 0 || length < 0) {
    DSC_ERROR("wrong function parameter: file='%s' offset=%lld length=%lld", str(file),
              static_cast<long long>(offset), static_cast<long long>(length));
    return 0;
  }
  // A member's bytes lie in a range of another component.
  Place place;
  if (!transport().locate(log, docid, archiv_id, name, &place)) return 0;
  if (place.length >= 0) {
    // This is written so that offset + length is never formed. For a 100-byte member, offset 30
    // with length 70 passes and offset 30 with length 71 fails. A standalone component is not
    // bounded here.
    if (offset > place.length || length > place.length - offset) {
      DSC_ERROR(
          "cannot read %lld bytes at offset %lld of document '%s'; it "
          "holds %lld bytes",
          static_cast<long long>(length), static_cast<long long>(offset), docid,
          static_cast<long long>(place.length));
      return 0;
    }
    // The member-relative offset becomes an offset into the containing component; a member at 5000
    // read from offset 30 starts at 5030.
    offset += place.offset;
  }
  // Without truncation, the bytes are appended to any existing content of file.
  int fd = openTarget(log, file, false);
  if (fd < 0) return 0;
  if (!readPieces(log, place.docid.c_str(), archiv_id, place.name.c_str(), offset, length, fd,
                  file)) {
    close(fd);
    return 0;
  }
  return finishTarget(log, fd, file);
}

int dscDelComp(const char* docid, const char* archiv_id, const char* name) {
  LOG_SCOPE("dsc", "dscDelComp");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s')", str(docid), str(archiv_id),
          str(name));
  if (!params(log, docid, archiv_id, name, true)) return 0;
  // An empty name is what dscDelDoc passes to the same remove call, so it is refused here.
  if (!name[0]) {
    DSC_ERROR("wrong function parameter: the component name is empty");
    return 0;
  }
  return transport().remove(log, docid, archiv_id, name);
}

int dscDelDoc(const char* docid, const char* archiv_id) {
  LOG_SCOPE("dsc", "dscDelDoc");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s')", str(docid), str(archiv_id));
  if (!params(log, docid, archiv_id, nullptr, false)) return 0;
  return transport().remove(log, docid, archiv_id, "");
}

int dscGetStatus(const char* docid, const char* archiv_id, char* status, char* type, char* date,
                 char* time, int utc_flag) {
  LOG_SCOPE("dsc", "dscGetStatus");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',utc_flag=%d)", str(docid), str(archiv_id),
          utc_flag);
  // The outputs are preset before validation, so a caller sees "UNKNOWN" and empty strings even
  // when the call fails.
  if (status) dscCopy(status, DSC_STATUS_SIZE, "UNKNOWN");
  if (type) type[0] = '\0';
  if (date) date[0] = '\0';
  if (time) time[0] = '\0';
  if (!params(log, docid, archiv_id, nullptr, false)) return 0;
  return transport().docStatus(log, docid, archiv_id, status, type, date, time, utc_flag);
}

int dscGetCompInfo(const char* docid, const char* archiv_id, const char* name, char* type,
                   int64_t* size, char* date, char* time, int utc_flag) {
  LOG_SCOPE("dsc", "dscGetCompInfo");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s',utc_flag=%d)", str(docid),
          str(archiv_id), str(name), utc_flag);
  if (!params(log, docid, archiv_id, name, true)) return 0;
  return transport().compInfo(log, docid, archiv_id, name, type, size, date, time, utc_flag);
}

int dscGetCompDigest(const char* docid, const char* archiv_id, const char* name, char* digest) {
  LOG_SCOPE("dsc", "dscGetCompDigest");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s')", str(docid), str(archiv_id),
          str(name));
  if (!params(log, docid, archiv_id, name, true) || !digest) return 0;
  // The digest is emptied first, so it is never left holding an older value when the transport
  // fails.
  digest[0] = '\0';
  return transport().compDigest(log, docid, archiv_id, name, digest);
}

namespace {

// Names of the components of a document, in the server's order.
int listNames(Log& log, const char* docid, const char* archiv_id, std::vector<std::string>* names,
              std::vector<std::string>* types) {
  // Both lists are cleared, so on failure a caller is left with empty lists; types is filled only
  // when it is given.
  names->clear();
  if (types) types->clear();
  return transport().listComps(log, docid, archiv_id, names, types);
}

}  // namespace

int dscGetNextCompInfo(const char* docid, const char* archiv_id, char* name, char* type,
                       int64_t* size, char* date, char* time, int utc_flag) {
  LOG_SCOPE("dsc", "dscGetNextCompInfo");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',utc_flag=%d)", str(docid), str(archiv_id),
          utc_flag);
  if (!params(log, docid, archiv_id, nullptr, false) || !name) return 0;
  // A walk restarts whenever the docid or archive differ from the previous call, or after a walk
  // has ended, because walkPos is 0 then. The std::string comparison with a char pointer compares
  // contents. For a document with two components, calls return 1, 1 and 2, and the next call
  // starts over with 1.
  if (dsc.walkDocid != docid || dsc.walkArchiveId != archiv_id || dsc.walkPos == 0) {
    if (!listNames(log, docid, archiv_id, &dsc.walkNames, nullptr)) {
      dsc.walkDocid.clear();
      return 0;
    }
    dsc.walkDocid = docid;
    dsc.walkArchiveId = archiv_id;
    dsc.walkPos = 0;
  }
  // The end of the list resets the walk, so the following call lists the components again.
  if (dsc.walkPos >= dsc.walkNames.size()) {
    dsc.walkPos = 0;
    dsc.walkDocid.clear();
    return 2;
  }
  // walkPos advances before the info lookup, and a failed lookup resets the walk anyway.
  const std::string& n = dsc.walkNames[dsc.walkPos++];
  dscCopy(name, DSC_NAME_SIZE, n.c_str());
  // The nested call does its own checks and logging, and fills type, size, date and time.
  if (!dscGetCompInfo(docid, archiv_id, n.c_str(), type, size, date, time, utc_flag)) {
    dsc.walkPos = 0;
    dsc.walkDocid.clear();
    return 0;
  }
  return 1;
}

int dscNrCompsOfType2(const char* docid, const char* archiv_id, const char* type,
                      const char* name) {
  LOG_SCOPE("dsc", "dscNrCompsOfType2");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',type='%s',name='%s')", str(docid),
          str(archiv_id), str(type), str(name));
  if (!params(log, docid, archiv_id, nullptr, false) || !type) return -1;
  std::vector<std::string> names, types;
  if (!listNames(log, docid, archiv_id, &names, &types)) return -1;
  int count = 0;
  // A null or empty name disables the prefix test. With names "page1", "page2" and "index", all of
  // type "T", and name "page", the count is 2.
  size_t prefix = name ? strlen(name) : 0;
  for (size_t i = 0; i < names.size(); i++) {
    // The type must match exactly, while the name only needs to start with the prefix.
    if (types[i] != type) continue;
    if (prefix && names[i].compare(0, prefix, name) != 0) continue;
    count++;
  }
  return count;
}

int dscNrCompsOfType(const char* docid, const char* archiv_id, const char* type) {
  // The count covers every component of the type, whatever its name.
  return dscNrCompsOfType2(docid, archiv_id, type, nullptr);
}

int dscSetLock(const char* docid, const char* archiv_id, int mode) {
  LOG_SCOPE("dsc", "dscSetLock");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',mode=%d)", str(docid), str(archiv_id), mode);
  if (!params(log, docid, archiv_id, nullptr, false)) return 0;
  // mode is passed through unchanged; this layer checks only the ids.
  return transport().lock(log, docid, archiv_id, mode);
}

int dscCache(const char* docid, const char* archiv_id, const char* name) {
  LOG_SCOPE("dsc", "dscCache");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s')", str(docid), str(archiv_id),
          str(name));
  // name may be null here, since params is called with needName false.
  if (!params(log, docid, archiv_id, nullptr, false)) return 0;
  return transport().cache(log, docid, archiv_id, name);
}

int dscAttrSearchR3(const char* docid, const char* archiv_id, const char* name,
                    const char* attribute, const char* value, char* result, int result_size) {
  LOG_SCOPE("dsc", "dscAttrSearchR3");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s',attribute='%s',value='%s')",
          str(docid), str(archiv_id), str(name), str(attribute), str(value));
  // The check for a transport that offers the search comes first, so an unsupported search returns
  // 0 even with bad parameters.
  if (!transport().offers(log, "dscAttrSearchR3")) return 0;
  if (!params(log, docid, archiv_id, name, true) || !result || result_size < 1) return 0;
  std::string answer;
  if (!transport().attrSearch(log, docid, archiv_id, name, attribute, value, &answer)) return 0;
  // The answer is copied through dscCopy, with result_size as the limit given for result.
  dscCopy(result, static_cast<size_t>(result_size), answer.c_str());
  return 1;
}

int dscSearchR3Index(const char* docid, const char* archiv_id, const char* name,
                     const char* pattern, char* result, int result_size) {
  LOG_SCOPE("dsc", "dscSearchR3Index");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s',pattern='%s')", str(docid),
          str(archiv_id), str(name), str(pattern));
  if (!transport().offers(log, "dscSearchR3Index")) return 0;
  if (!params(log, docid, archiv_id, name, true) || !result || result_size < 1) return 0;
  std::string answer;
  if (!transport().indexSearch(log, docid, archiv_id, name, pattern, &answer)) return 0;
  dscCopy(result, static_cast<size_t>(result_size), answer.c_str());
  return 1;
}

int dscFreeSearchR3(const char* docid, const char* archiv_id, const char* name, const char* pattern,
                    int64_t from, int64_t to, int64_t* offsets, int max, int* count) {
  LOG_SCOPE("dsc", "dscFreeSearchR3");
  log.msg(__LINE__, 9,
          "par:(docid='%s',archiv_id='%s',name='%s',pattern='%s',from=%lld,"
          "to=%lld,max=%d)",
          str(docid), str(archiv_id), str(name), str(pattern), static_cast<long long>(from),
          static_cast<long long>(to), max);
  if (!params(log, docid, archiv_id, name, true) || !pattern || !offsets || !count || max < 0) {
    DSC_ERROR("wrong function parameter: pattern='%s' max=%d", str(pattern), max);
    return 0;
  }
  *count = 0;
  std::vector<int64_t> found;
  if (!transport().freeSearch(log, docid, archiv_id, name, pattern, from, to, max, &found))
    return 0;
  // The transport's offsets are filtered again: the range is [from, to), a negative to means no
  // upper bound, and at most max are kept. With from 100, to 200, max 5 and found {50, 150, 200,
  // 180}, the results are 150 and 180 and count is 2.
  for (int64_t off : found) {
    if (*count >= max) break;
    if (off < from || (to >= 0 && off >= to)) continue;
    offsets[(*count)++] = off;
  }
  return 1;
}

// Returns 1 when file holds exactly the component's bytes, 2 when they differ, 3 when isComp
// reports 2 for the component, and 0 on errors.
int dscSameComp(const char* docid, const char* archiv_id, const char* name, const char* file) {
  LOG_SCOPE("dsc", "dscSameComp");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s',file='%s')", str(docid),
          str(archiv_id), str(name), str(file));
  if (!params(log, docid, archiv_id, name, true) || !file) {
    if (!file) DSC_ERROR("wrong function parameter: file='NULL'");
    return 0;
  }
  Transport& t = transport();
  Place place;
  if (!t.locate(log, docid, archiv_id, name, &place)) return 0;
  int64_t size = place.length;
  // A member's size is its place.length; for a standalone component, isComp must report 1 before
  // the transport gives its size.
  if (size < 0) {
    int found = t.isComp(log, place.docid.c_str(), archiv_id, place.name.c_str());
    if (found != 1) return found == 2 ? 3 : 0;
    if (!t.compSize(log, place.docid.c_str(), archiv_id, place.name.c_str(), &size)) return 0;
  }
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    DSC_ERROR("cannot read local file '%s': %s", file, strerror(errno));
    if (fd >= 0) close(fd);
    return 0;
  }
  // A size mismatch already sets 2, and then the loop reads nothing.
  int same = st.st_size == size ? 1 : 2;
  std::vector<char> archived(static_cast<size_t>(kPiece));
  std::vector<char> local(static_cast<size_t>(kPiece));
  for (int64_t done = 0; same == 1 && done < size;) {
    int64_t want = std::min(kPiece, size - done);
    if (!t.readPart(log, place.docid.c_str(), archiv_id, place.name.c_str(), place.offset + done,
                    want, archived.data())) {
      close(fd);
      return 0;
    }
    // A short pread counts as a difference, and the loop stops at the first piece that differs.
    if (pread(fd, local.data(), static_cast<size_t>(want), done) != want ||
        memcmp(local.data(), archived.data(), static_cast<size_t>(want)) != 0)
      same = 2;
    done += want;
  }
  close(fd);
  log.msg(__LINE__, 8, "component '%s' of document '%s' %s the bytes of file '%s'", name, docid,
          same == 1 ? "holds" : "does not hold", file);
  return same;
}
