// The receiving side of the copy between nodes.  Between the signature and
// the tidy call the target has three working files beside it (.sig, .delta
// and .new_); the target itself is only ever replaced whole, by renaming a
// patched file whose sum the sender has checked.  The one piece of state
// kept between calls is the running byte count of a transfer, for the log.
#include "lunward/server/server_rsync.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <librsync.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/rsync/copy_files.h"
#include "lunward/lib/rsync/md5.h"
#include "lunward/lib/rsync/rsync.h"
#include "lunward/lib/utils.h"

namespace {

// Shared by the get and put calls and set back to 0 when either starts a transfer, so interleaved
// transfers mix their counts. Only log text depends on it.
long transfer_count = 0;

// The reply owns its checksum string. Freeing the old one first lets the same reply be used for
// call after call without a leak; free accepts the null of a fresh reply.
void set_checksum(lunward_rpc_returned_data_t *reply, const char *sum)
{
    free(reply->checksum);
    reply->checksum = lunward_strdup(sum);
}

// The MD5 of a working file, opened as every working file is; empty when it
// cannot be read.
std::string sum_of(const char *path)
{
    int fd = lunward_rsync_open(path, LUNWARD_RSYNC_READ);
    if (fd < 0)
        return "";
    // Sized for the sum as text, which is what travels in the reply. The descriptor is closed
    // before the result is looked at, so a failed read does not leak it.
    char sum[RSYNCQZ_MD5_TEXT_SIZE];
    int rc = rsyncqz_md5_fd(fd, sum);
    close(fd);
    return rc == 0 ? sum : "";
}

}  // namespace

// First step of a copy: the signature describes the blocks the target already has, so that the
// sender can build a delta holding just the differences. The result mixes two kinds of code, errno
// values from the file steps and librsync's own from the signature step.
int lunward_local_rsync_create_signature(lunward_handle_t *handle, lunward_rpc_returned_data_t *)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    const char *target = lunward_or_empty(request->rsync_new_source_file);
    const char *signature_path = lunward_or_empty(request->rsync_signature_file);
    flog(FLOG_DEBUG | FLOG_STDERR, "Creating signature file %s from %s\n", signature_path, target);
    int rc = 0;
    struct stat st;
    // lstat looks at the name itself, so a symbolic link counts as present even when it points
    // nowhere. Errors other than ENOENT fall through and show up when the target is opened for
    // reading.
    if (lstat(target, &st) != 0 && errno == ENOENT) {
        // The first copy to this node is a delta against an empty file.
        if (request->rsync_source_dir != nullptr && request->rsync_source_dir[0] != '\0')
            lunward_rsync_make_directories(request->rsync_source_dir);
        int fd = lunward_rsync_open(target, LUNWARD_RSYNC_CREATE);
        if (fd < 0) {
            // Taken before logging, since the log call may itself change errno.
            rc = errno;
            flog(FLOG_WRITE | FLOG_DEBUG,
                 "lunward_rsync_create_signature: open( %s, 'w' ) on source file failed - %s\n", target,
                 strerror(rc));
            LUNWARD_TRACE_EXIT();
            return rc;
        }
        // Creation was the whole purpose; the file is opened again for reading below, so a new
        // target and an old one follow the same path from there.
        close(fd);
        flog(FLOG_WRITE | FLOG_DEBUG,
             "lunward_rsync_create_signature: open( %s, 'w' ) on source file OK (creating initial file).\n", target);
    }
    FILE *basis = lunward_rsync_fopen(target, LUNWARD_RSYNC_READ);
    if (basis == nullptr) {
        rc = errno;
        flog(FLOG_WRITE | FLOG_DEBUG, "lunward_rsync_create_signature: open( %s, 'r' ) failed - %s", target,
             strerror(rc));
        LUNWARD_TRACE_EXIT();
        return rc;
    }
    FILE *signature = lunward_rsync_fopen(signature_path, LUNWARD_RSYNC_WRITE);
    if (signature == nullptr) {
        rc = errno;
        // The basis is already open at this point and has to be closed on this way out. rc was
        // saved first because fclose may change errno.
        fclose(basis);
        flog(FLOG_WRITE | FLOG_DEBUG, "lunward_rsync_create_signature: open( %s, 'w' ) failed - %s",
             signature_path, strerror(rc));
        LUNWARD_TRACE_EXIT();
        return rc;
    }
    // The block length and strong-sum length are written into the signature, and the magic number
    // selects MD4 as the strong sum, so whatever computes the delta takes these settings from the
    // file.
    rs_result r = rs_sig_file(basis, signature, LUNWARD_RSYNC_SIG_BLOCK, LUNWARD_RSYNC_SIG_STRONG,
                              RS_MD4_SIG_MAGIC, nullptr);
    fclose(basis);
    // Buffered output may reach the disc only at fclose, so a full disc can show up here although
    // rs_sig_file reported success. The stream is closed in either case, and librsync's own error
    // takes precedence below.
    int closed = fclose(signature) != 0 ? errno : 0;
    if (r != RS_DONE) {
        flog(FLOG_WRITE | FLOG_DEBUG, "Error occured creating signature file: %s -> %s", signature_path,
             rs_strerror(r));
        rc = r;
    } else if (closed != 0) {
        // A signature cut short would describe a file that is not there.
        flog(FLOG_WRITE | FLOG_DEBUG, "Error occured creating signature file: %s -> %s", signature_path,
             strerror(closed));
        rc = closed;
    } else {
        flog(FLOG_WRITE | FLOG_DEBUG, "Created signature file for %s -> %s", target, signature_path);
    }
    LUNWARD_TRACE_EXIT();
    return rc;
}

// Second step: basis plus delta gives the patched file, and the target is only read. The sum goes
// back in the reply so that the sender can compare it before asking for the rename.
int lunward_local_rsync_apply_delta(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    const char *target = lunward_or_empty(request->rsync_new_source_file);
    const char *delta_path = lunward_or_empty(request->rsync_delta_file);
    const char *patched_path = lunward_or_empty(request->rsync_patched_file);
    flog(FLOG_DEBUG, "lunward_local_rsync_apply_delta: source file = '%s'\n", target);
    flog(FLOG_DEBUG, "lunward_local_rsync_apply_delta: delta  file = '%s'\n", delta_path);
    flog(FLOG_DEBUG, "lunward_local_rsync_apply_delta: new file    = '%s'\n", patched_path);
    int rc = 0;
    FILE *basis = nullptr, *delta = nullptr, *patched = nullptr;
    // The chain opens the three files in order and stops at the first failure; pointers not
    // reached stay null, which is how the cleanup below knows what to close. The patched file
    // comes last, so a missing basis or delta does not empty it.
    if ((basis = lunward_rsync_fopen(target, LUNWARD_RSYNC_READ)) == nullptr) {
        rc = errno;
        flog(FLOG_DEBUG, "open(%s, 'rb') failed: %s", target, strerror(rc));
    } else if ((delta = lunward_rsync_fopen(delta_path, LUNWARD_RSYNC_READ)) == nullptr) {
        rc = errno;
        flog(FLOG_DEBUG, "open(%s, 'rb') failed: %s", delta_path, strerror(rc));
    } else if ((patched = lunward_rsync_fopen(patched_path, LUNWARD_RSYNC_WRITE)) == nullptr) {
        rc = errno;
        flog(FLOG_DEBUG, "open(%s, 'wb') failed: %s", patched_path, strerror(rc));
    } else {
        rs_result r = rs_patch_file(basis, delta, patched, nullptr);
        if (r != RS_DONE) {
            flog(FLOG_DEBUG, "rs_patch_file failed: %s", rs_strerror(r));
            // A fixed code stands for every librsync failure here, unlike the signature step,
            // which returns the library's own; the detail is in the debug log.
            rc = 4;
        }
    }
    if (basis != nullptr)
        fclose(basis);
    if (delta != nullptr)
        fclose(delta);
    // The patched file replaces the target next: it is on the disc before
    // its sum is taken.
    if (patched != nullptr) {
        // Closed even after a failed patch, but an earlier error is kept: the close result counts
        // only when all went well until then.
        int closed = lunward_rsync_fclose_synced(patched);
        if (rc == 0)
            rc = closed;
    }
    // Taken whatever rc says, so the result code, and not the presence of a sum, tells whether the
    // patch worked.
    std::string sum = sum_of(patched_path);
    set_checksum(reply, sum.c_str());
    if (!sum.empty())
        flog(FLOG_DEBUG, "lunward_local_rsync_apply_delta: checksum = '%s'\n", sum.c_str());
    else
        flog(FLOG_DEBUG, "lunward_local_rsync_apply_delta: checksum failed\n");
    LUNWARD_TRACE_EXIT();
    return rc;
}

// Third step, which puts the patched file in place. It trusts that the sender has compared the sum
// from the apply call; no sum is checked here.
int lunward_local_rsync_rename(lunward_handle_t *handle, lunward_rpc_returned_data_t *)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    const char *patched_path = lunward_or_empty(request->rsync_patched_file);
    const char *target = lunward_or_empty(request->rsync_new_source_file);
    flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR, "lunward_local_rsync_rename(): renaming '%s' to '%s'\n",
         patched_path, target);
    // Only the patched regular file may take the target's place, never a
    // link planted under its name.
    int rc = lunward_rsync_check_regular(patched_path);
    // rename swaps the name in one step, so a reader opening the target finds the old file or the
    // new one whole. It works within one file system, which holds while the patched file lies
    // beside its target.
    if (rc == 0 && rename(patched_path, target) != 0)
        rc = errno;
    if (rc != 0)
        flog(FLOG_WRITE | FLOG_DEBUG, "lunward_local_rsync_rename(): rename failed - %s\n", strerror(rc));
    LUNWARD_TRACE_EXIT();
    return rc;
}

int lunward_local_rsync_tidy(lunward_handle_t *handle, lunward_rpc_returned_data_t *)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    const char *delta_path = lunward_or_empty(request->rsync_delta_file);
    const char *signature_path = lunward_or_empty(request->rsync_signature_file);
    flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR, "lunward_local_rsync_tidy(): removing '%s' and '%s'\n", delta_path,
         signature_path);
    // Results are ignored: a file that was never made or is already gone is as good as removed.
    // The patched file is not touched here, as a successful rename has already consumed it.
    unlink(delta_path);
    unlink(signature_path);
    LUNWARD_TRACE_EXIT();
    return 0;
}

// Works on its own, outside the signature, delta and rename steps: it sums whichever file the
// request names.
int lunward_local_rsync_get_checksum(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply)
{
    LUNWARD_TRACE_ENTRY();
    std::string sum = sum_of(lunward_or_empty(lunward_request_of(handle)->checksum_file));
    set_checksum(reply, sum.c_str());
    int rc = 0;
    if (!sum.empty()) {
        flog(FLOG_DEBUG, "lunward_local_rsync_get_checksum: checksum = '%s'\n", sum.c_str());
    } else {
        flog(FLOG_DEBUG, "lunward_local_rsync_get_checksum: checksum failed\n");
        rc = 2;
    }
    LUNWARD_TRACE_EXIT();
    return rc;
}

// Serves one block per call and reopens the file each time, so the caller drives the transfer
// through the offset. Stepping by 16384 through a 40000-byte file gives blocks of 16384, 16384 and
// 7232 bytes; a later offset gives length 0 with result 0, which marks the end.
int lunward_local_rsync_get_file(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    const char *name = lunward_or_empty(request->rsync_read_filename);
    auto &block = reply->rsync_data_block;
    // A block already in the reply is reused, so it must be at least LUNWARD_RSYNC_BLOCK_SIZE
    // bytes long. The buffer stays with the reply and is not freed here, on failure either.
    if (block.rsync_data_block_val == nullptr) {
        flog(FLOG_DEBUG | FLOG_STDERR, "lunward_local_rsync_get_file(): allocating data block size %d\n",
             LUNWARD_RSYNC_BLOCK_SIZE);
        block.rsync_data_block_val = static_cast<char *>(malloc(LUNWARD_RSYNC_BLOCK_SIZE));
        if (block.rsync_data_block_val == nullptr) {
            LUNWARD_TRACE_EXIT();
            return ENOMEM;
        }
    }
    // Set before anything can fail, so that an error reply carries no bytes left over from an
    // earlier call.
    block.rsync_data_block_len = 0;
    int fd = lunward_rsync_open(name, LUNWARD_RSYNC_READ);
    if (fd < 0) {
        int rc = errno;
        flog(FLOG_DEBUG | FLOG_STDERR, "lunward_local_rsync_get_file(): failed to open input file '%s' - %s\n", name,
             strerror(rc));
        LUNWARD_TRACE_EXIT();
        return rc;
    }
    long offset = request->rsync_seek_offset;
    if (offset == 0) {
        flog(FLOG_DEBUG | FLOG_STDERR,
             "lunward_local_rsync_get_file(): resetting file offset to 0 - must be start of transfer.");
        transfer_count = 0;
    }
    int rc = 0;
    // Refused before the seek; an offset past the end is no error, since lseek accepts it and the
    // read then finds nothing.
    if (offset < 0) {
        rc = EINVAL;
    } else if (lseek(fd, offset, SEEK_SET) < 0) {
        rc = errno;
    } else {
        ssize_t got = lunward_rsync_read_full(fd, block.rsync_data_block_val, LUNWARD_RSYNC_BLOCK_SIZE);
        if (got < 0)
            rc = errno;
        else
            block.rsync_data_block_len = static_cast<u_int>(got);
    }
    close(fd);
    // After a failure the length is still 0, so the count moves only by bytes really read.
    transfer_count += block.rsync_data_block_len;
    flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR,
         "lunward_local_rsync_get_file(): read cumalative %d bytes from '%s' after seek of %ld bytes",
         static_cast<int>(transfer_count), name, offset);
    LUNWARD_TRACE_EXIT();
    return rc;
}

// The counterpart of the get call. The destination comes in rsync_read_filename, the same request
// field the get call reads from.
int lunward_local_rsync_put_file(lunward_handle_t *handle, lunward_rpc_returned_data_t *)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    const char *name = lunward_or_empty(request->rsync_read_filename);
    const auto &block = request->rsync_data_block;
    flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR, "lunward_local_rsync_put_file(): writing to file '%s' %d bytes\n",
         name, static_cast<int>(block.rsync_data_block_len));
    // Only the value 1 appends; anything else starts the file afresh. The first block of a
    // transfer therefore has to come without it and the later ones with it, in order, as no offset
    // is sent.
    bool append = request->rsync_append == 1;
    if (!append)
        transfer_count = 0;
    int fd = lunward_rsync_open(name, append ? LUNWARD_RSYNC_APPEND : LUNWARD_RSYNC_WRITE);
    if (fd < 0) {
        int rc = errno;
        LUNWARD_TRACE_EXIT();
        return rc;
    }
    size_t written = 0;
    int rc = lunward_rsync_write_all(fd, block.rsync_data_block_val, block.rsync_data_block_len, &written);
    if (rc != 0)
        flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR,
             "lunward_local_rsync_put_file(): number of bytes written '%zu' does not match requested '%d' - %d(%s)\n",
             written, static_cast<int>(block.rsync_data_block_len), rc, strerror(rc));
    // Counts what reached the file even when the write stopped part way, since written is filled
    // separately from the result.
    transfer_count += static_cast<long>(written);
    // Some file systems report a failed write only at close, so success waits for it. An earlier
    // write error is kept, being the cause.
    if (close(fd) != 0 && rc == 0)
        rc = errno;
    LUNWARD_TRACE_EXIT();
    return rc;
}
