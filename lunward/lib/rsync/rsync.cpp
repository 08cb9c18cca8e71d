// The sending side of the copy between nodes (see rsync.h).  The request
// record carries the paths of one copy; the same .sig and .delta paths
// serve on both nodes, so this node keeps its copy of the node's signature
// and its delta beside the target path and removes them at the end.
#include "lunward/lib/rsync/rsync.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <librsync.h>
#include <string>
#include <unistd.h>

#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/rsync/copy_files.h"
#include "lunward/lib/rsync/md5.h"
#include "lunward/rpc/connect.h"
#include "lunward/rpc/fanout.h"

namespace {

// The wire carries the fetch offset in 32 signed bits.
const long LARGEST_OFFSET = INT32_MAX;
// Codes a signature call may give that the user is not shown unless asked for.
const int QUIET_CODES[] = {32776, 17};
// Serves as both width and precision in report_case, so the columns line up: a path of 10
// characters is padded to 58, one of 70 is cut to its first 58.
const int NAME_WIDTH = 58;

// The field must be null or hold text that free can release, as the old value goes first. The new
// value is a std::string of its own, so it may be derived from the field's old text.
void set_text(char **field, const std::string &value)
{
    free(*field);
    *field = lunward_strdup(value.c_str());
}

// dirname may change the text it is given and may return a pointer into it, so it gets a private
// copy and the result is copied out before that goes. A name without a slash gives ".".
std::string directory_of(const char *path)
{
    std::string copy(path);
    return dirname(copy.data());
}

// Works on a copy for the same reason as directory_of; "/data/a.conf" gives "a.conf".
std::string last_component_of(const char *path)
{
    std::string copy(path);
    return basename(copy.data());
}

// Later failures do not replace the first one: codes 0, 4 and 17 in turn leave 4.
void keep_first(int *result, int code)
{
    if (*result == 0 && code != 0)
        *result = code;
}

const char *host_of(const rpc_connections_t *connection)
{
    return lunward_rpc_connection_get_hostname(connection);
}

// Derives the paths of one copy. With local "/etc/a.conf" and remote "/data/a.conf" the signature
// is "/data/a.conf.sig", the delta "/data/a.conf.delta" and the patched file "/data/.new_a.conf".
// The working names follow the remote path, even for the files this node keeps during the copy.
void fill_paths(lunward_rpc_outbound_data_t *request, const char *local, const char *remote)
{
    std::string directory = directory_of(remote);
    set_text(&request->rsync_source_dir, directory_of(local));
    set_text(&request->rsync_source_file, local);
    set_text(&request->rsync_new_source_file, remote);
    set_text(&request->rsync_signature_file, std::string(remote) + ".sig");
    set_text(&request->rsync_delta_file, std::string(remote) + ".delta");
    set_text(&request->rsync_patched_file, directory + "/.new_" + last_component_of(remote));
    // These two fields are filled only around the calls that need them and emptied again
    // afterwards, so each copy starts with both empty.
    set_text(&request->checksum_file, "");
    set_text(&request->rsync_read_filename, "");
}

// Shown only with the verbose option; the decision itself does not depend on it.
void report_case(const lunward_rpc_outbound_data_t *request, const char *local, const char *host,
                 const char *remote, const char *what)
{
    if (request->options_list.verbose)
        flog(FLOG_DEBUG | FLOG_STDERR, "  %-*.*s --> %s:%-*.*s : %s\n\n", NAME_WIDTH, NAME_WIDTH, local, host,
             NAME_WIDTH, NAME_WIDTH, remote, what);
}

enum class compared { copy, equal };

// The sums of the local and the node's file; any doubt means copy.
compared compare_sums(rpc_connections_t *c, lunward_rpc_outbound_data_t *request, const char *local,
                      const char *remote)
{
    const char *sum = rsyncqz_md5_file(local);
    if (sum == nullptr) {
        flog(FLOG_DEBUG, "Failed to checksum file %s - %s\n", local, lunward_strerror(errno));
        return compared::copy;
    }
    // Copied at once, because the sum sits in a static buffer that the next checksum overwrites.
    std::string local_sum = sum;
    flog(FLOG_DEBUG, "Local checksum is '%s'.\n", local_sum.c_str());
    set_text(&request->checksum_file, remote);
    lunward_rpc_returned_data_t *reply = lunward_rpc_call(c, request, rsync_get_checksum_1, B_FALSE);
    // Emptied before the reply is looked at, so the field is clean on each way out and the later
    // calls of this copy do not carry it.
    set_text(&request->checksum_file, "");
    if (reply == nullptr) {
        // A failed comparison does not give the node up: the caller goes on to the signature call
        // over this same connection.
        lunward_rpc_connection_clear_connection_error(c);
        return compared::copy;
    }
    std::string remote_sum = reply->checksum != nullptr ? reply->checksum : "";
    lunward_rpc_returned_data_t_free(reply);
    flog(FLOG_DEBUG, "Local/Remote checksum is '%s'/'%s'\n", local_sum.c_str(), remote_sum.c_str());
    // An empty sum is tested before the comparison and is taken to mean that the node has no such
    // file, which calls for a full copy.
    if (remote_sum.empty()) {
        report_case(request, local, host_of(c), remote, "COPYING as remote file does not exist");
        return compared::copy;
    }
    if (remote_sum == local_sum) {
        report_case(request, local, host_of(c), remote, "NO ACTION as file checksum is equal on local/remote");
        return compared::equal;
    }
    report_case(request, local, host_of(c), remote, "UPDATING as remote file checksum is different");
    return compared::copy;
}

// A call whose reply carries nothing but its code: 4 without a reply.
int call_for_code(rpc_connections_t *c, lunward_rpc_outbound_data_t *request, lunward_rpc_stub_t stub,
                  const char *no_reply_text)
{
    lunward_rpc_returned_data_t *reply = lunward_rpc_call(c, request, stub, B_FALSE);
    if (reply == nullptr) {
        flog(FLOG_DEBUG, "%s", no_reply_text);
        return 4;
    }
    // Code and reply are separate: the code is taken out before the reply is freed.
    int code = reply->return_code;
    lunward_rpc_returned_data_t_free(reply);
    return code;
}

// Decides only how loudly lunward_rsync reports a code; a quiet code still counts in the result
// and still ends the loop.
bool quiet_code(int code)
{
    for (int quiet : QUIET_CODES)
        if (code == quiet)
            return true;
    return false;
}

// The steps after the signature on one node; the first failing step's code.
int copy_to_node(rpc_connections_t *c, lunward_rpc_outbound_data_t *request, const char *local)
{
    // Own copies keep both paths steady while the helpers below rewrite other fields of the same
    // request.
    std::string signature = request->rsync_signature_file;
    std::string delta = request->rsync_delta_file;
    flog(FLOG_DEBUG, "lunward_rsync: copying remote signature file '%s' from remote to local.\n", signature.c_str());
    int rc = lunward_rsync_get_file(c, request, signature.c_str());
    if (rc != 0) {
        flog(FLOG_DEBUG, "lunward_rsync: signature file copy (remote to local) failed!\n");
        return rc;
    }
    flog(FLOG_DEBUG, "lunward_rsync: generating delta file.\n");
    // Needs the signature fetched just before, which it reads from the same path on this node.
    if ((rc = lunward_rsync_create_delta(c, request)) != 0)
        return rc;
    flog(FLOG_DEBUG, "lunward_rsync: sending delta file to remote node.\n");
    if ((rc = lunward_rsync_put_file(c, request, delta.c_str())) != 0)
        return rc;
    flog(FLOG_DEBUG, "lunward_rsync: applying delta file on remote node.\n");
    // A non-zero code covers a failed patch as well as differing checksums, and returning here
    // keeps the rename from being asked for on a file that was not proved equal.
    if ((rc = lunward_rsync_apply_delta(c, request, local)) != 0)
        return rc;
    flog(FLOG_DEBUG, "lunward_rsync: renaming.\n");
    rc = lunward_rsync_rename(c, request);
    flog(FLOG_DEBUG, "lunward_rsync: tidying up.\n");
    // Runs even when the rename failed, but the rename's code has precedence: 13 then 0 gives 13,
    // while 0 then 4 gives 4.
    int tidy = lunward_rsync_tidy(c, request);
    return rc != 0 ? rc : tidy;
}

}  // namespace

// Brings one local file to the nodes, one after the other. For each node the sums are compared,
// the node makes a signature of its copy, and copy_to_node does the rest. A node that cannot be
// reached, refuses the call or fails in copy_to_node does not stop the others, whereas a failed
// signature does. The result is the first failure met, or 0. The request is used up: its contents
// are freed at the end of the run.
int lunward_rsync(rpc_connections_t *connections, lunward_rpc_outbound_data_t *request, const char *local_path,
                  const char *remote_path, const char *remote_node)
{
    LUNWARD_TRACE_ENTRY();
    // Proves the file readable before a node is contacted. The descriptor is not kept, as the
    // later steps open the file again by its path.
    int fd = open(local_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int rc = errno;
        flog(FLOG_WRITE | FLOG_STDERR, "Cannot access local file %s - %s\n", local_path, lunward_strerror(rc));
        LUNWARD_TRACE_EXIT();
        return rc;
    }
    close(fd);
    // Without a remote path the file goes to the same path on the nodes.
    const char *remote = remote_path != nullptr ? remote_path : local_path;
    fill_paths(request, local_path, remote);

    rpc_connections_t *own = nullptr;
    if (remote_node != nullptr) {
        // The connect timeout is 5 seconds plus 500000 microseconds, so 5.5 seconds.
        struct timeval timeout = {5, 500000}, reduced = {0, 0};
        char *names[] = {const_cast<char *>(remote_node)};
        own = lunward_rpc_connect_all_nodes(timeout, reduced, 1, names, 1, 0);
        if (own == nullptr || own->clnt_handle == nullptr) {
            flog(FLOG_WRITE | FLOG_STDERR, "RSYNC: failed to connect to remote node '%s'\n", remote_node);
            lunward_rpc_connection_shutdown_all(own);
            LUNWARD_TRACE_EXIT();
            return 5;
        }
        // A named node takes the place of the list the caller passed, so the loop sees only the
        // connection opened here.
        connections = own;
    } else if (connections == nullptr) {
        flog(FLOG_WRITE | FLOG_STDERR, "RSYNC: failed to connect to remote cluster nodes\n");
        LUNWARD_TRACE_EXIT();
        return 5;
    }

    int result = 0;
    for (rpc_connections_t *c = connections; c != nullptr; c = c->next) {
        // This node already holds the source, so it is passed over.
        if (lunward_rpc_connection_is_localhost(c))
            continue;
        const char *host = host_of(c);
        flog(FLOG_WRITE | FLOG_DEBUG, "Sync file %s --> %s:%s\n", local_path, host, remote);
        // Equal sums finish the node without a signature or a delta being made.
        if (compare_sums(c, request, local_path, remote) == compared::equal)
            continue;

        flog(FLOG_DEBUG, "Creating remote signature file '%s'.\n", request->rsync_signature_file);
        // The node describes the blocks it already has, so that the delta need carry only what
        // differs.
        lunward_rpc_returned_data_t *reply = lunward_rpc_call(c, request, rsync_create_signature_1, B_FALSE);
        if (reply == nullptr && c->call_errno == LUNWARD_ERR_CALL_REFUSED) {
            // A refusal is no connection failure: its code and reason.
            flog(FLOG_STDERR, "lunward_rsync: Server refused the caller: %s\n",
                 c->RPC_connection_error != nullptr ? c->RPC_connection_error : host);
            // A refusal is told apart from a lost connection, which gives 4 further down; both
            // clear the error and move on to the next node.
            keep_first(&result, LUNWARD_ERR_CALL_REFUSED);
            lunward_rpc_connection_clear_connection_error(c);
            continue;
        }
        if (reply == nullptr) {
            flog(FLOG_STDOUT, "lunward_rsync: Remote call to %s - connection failed.\n", host);
            keep_first(&result, 4);
            lunward_rpc_connection_clear_connection_error(c);
            continue;
        }
        int code = reply->return_code;
        lunward_rpc_returned_data_t_free(reply);
        if (code != 0) {
            keep_first(&result, code);
            // Quiet codes go to the debug log unless the user asked for all errors; other codes
            // are printed.
            flog(quiet_code(code) && !request->options_list.report_all_errors ? FLOG_DEBUG : FLOG_STDOUT,
                 "lunward_rsync: call to %s returned non zero exit code: %d - %s\n", host, code,
                 lunward_strerror(code));
            // The node could not even describe its copy: the others are
            // left as they are.
            break;
        }
        // Its code is only recorded, so the loop goes on to the next node whatever happened on
        // this one.
        keep_first(&result, copy_to_node(c, request, local_path));
    }

    flog(FLOG_DEBUG, "rsync: unlinking sig and delta files");
    // Must come before the request is freed, because both paths live in it. The files may not
    // exist when no node needed a copy, so the results are not looked at.
    unlink(request->rsync_signature_file);
    unlink(request->rsync_delta_file);
    flog(FLOG_DEBUG, "rsync: calling xdr_free on outbound data");
    // Releases what the request points to but not the record itself, which belongs to the caller.
    // Its text fields must be filled again before another use.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_outbound_data_t), reinterpret_cast<char *>(request));
    flog(FLOG_DEBUG, "rsync: xdr_free complete");
    // Only connections opened here are handed over; a list passed in stays with the caller.
    lunward_rpc_connection_shutdown_all(own);
    LUNWARD_TRACE_EXIT();
    return result;
}

// Fetches a file in blocks, each call naming the offset reached so far, and writes them to the
// same path on this node. A block shorter than 16384 bytes marks the end. A file of 20000 bytes
// takes two calls, at offsets 0 and 16384, and the second brings 3616 bytes.
int lunward_rsync_get_file(rpc_connections_t *connection, lunward_rpc_outbound_data_t *request, const char *path)
{
    LUNWARD_TRACE_ENTRY();
    flog(FLOG_DEBUG, "lunward_rsync_get_file(): transfering signature file from remote '%s'\n", path);
    // The write mode empties an older file at this path, so no bytes left from the last node's
    // signature can trail the new one.
    int fd = lunward_rsync_open(path, LUNWARD_RSYNC_WRITE);
    if (fd < 0) {
        int rc = errno;
        flog(FLOG_WRITE | FLOG_DEBUG, "lunward_rsync_get_file(): failed to open '%s' for write!\n", path);
        LUNWARD_TRACE_EXIT();
        return rc;
    }
    set_text(&request->rsync_read_filename, path);
    long count = 0;
    int result = 0, last_code = 0;
    for (;;) {
        // Checked before the offset is narrowed to 32 bits. After 131071 full blocks the offset is
        // 2147467264 and still fits; one more full block makes it 2147483648, and the fetch ends
        // with EFBIG.
        if (count > LARGEST_OFFSET) {
            flog(FLOG_WRITE | FLOG_DEBUG, "lunward_rsync_get_file(): '%s' is too large to fetch (offset %ld)\n",
                 path, count);
            result = EFBIG;
            break;
        }
        request->rsync_seek_offset = count;
        lunward_rpc_returned_data_t *reply = lunward_rpc_call(connection, request, rsync_get_file_1, B_FALSE);
        if (reply == nullptr) {
            flog(FLOG_DEBUG, "lunward_rsync_get_file(): RPC call returned NULL back.\n");
            result = 4;
            break;
        }
        last_code = reply->return_code;
        u_int length = reply->rsync_data_block.rsync_data_block_len;
        // Data is written only when the node reported success, and before the reply that owns it
        // is freed.
        if (last_code == 0)
            result = lunward_rsync_write_all(fd, reply->rsync_data_block.rsync_data_block_val, length);
        else
            result = last_code;
        lunward_rpc_returned_data_t_free(reply);
        if (result != 0)
            break;
        flog(FLOG_DEBUG, "lunward_rsync_get_file(): data packet back - %ld\n", static_cast<long>(length));
        count += length;
        // A file that is an exact multiple of the block size needs one more call, which brings 0
        // bytes and ends the loop.
        if (length < LUNWARD_RSYNC_BLOCK_SIZE)
            break;
    }
    set_text(&request->rsync_read_filename, "");
    // An error that shows up only at close still fails the fetch, unless an earlier one is already
    // recorded.
    if (close(fd) != 0)
        keep_first(&result, errno);
    flog(FLOG_WRITE | FLOG_NOTIME, "%s...completed code '%d'%s\n", LUNWARD_MAGENTA, last_code, LUNWARD_RESET);
    flog(FLOG_DEBUG, "rsyncqz_rpc_client_get_file: got file %s size %ld", path, count);
    LUNWARD_TRACE_EXIT();
    return result;
}

// Sends a file in blocks through the data block of the request. Even an empty file makes one call,
// with 0 bytes, so the node hears of it.
int lunward_rsync_put_file(rpc_connections_t *connection, lunward_rpc_outbound_data_t *request, const char *path)
{
    LUNWARD_TRACE_ENTRY();
    int fd = lunward_rsync_open(path, LUNWARD_RSYNC_READ);
    if (fd < 0) {
        int rc = errno;
        flog(FLOG_WRITE | FLOG_DEBUG, "failed to open '%s' for read - %s\n", path, lunward_strerror(rc));
        LUNWARD_TRACE_EXIT();
        return rc;
    }
    // A reference into the request: filling the block changes the record that the next call sends.
    auto &block = request->rsync_data_block;
    if (block.rsync_data_block_val == nullptr) {
        block.rsync_data_block_val = static_cast<char *>(malloc(LUNWARD_RSYNC_BLOCK_SIZE));
        if (block.rsync_data_block_val == nullptr) {
            close(fd);
            flog(FLOG_WRITE | FLOG_DEBUG, "%s*** ALLOCATION ERROR: out of memory at %s in %s() line %d%s\n",
                 LUNWARD_RED, "lunward_rsync", __func__, __LINE__, LUNWARD_RESET);
            LUNWARD_TRACE_EXIT();
            return ENOMEM;
        }
    }
    // The first block is sent with 0 and the later ones with 1, which tells the node whether a
    // block starts the file or continues it.
    request->rsync_append = 0;
    set_text(&request->rsync_read_filename, path);
    int result = 0;
    for (;;) {
        // Reads until the block is full, because a short count is taken as the end of the file; a
        // plain read could return less in the middle.
        ssize_t got = lunward_rsync_read_full(fd, block.rsync_data_block_val, LUNWARD_RSYNC_BLOCK_SIZE);
        if (got < 0) {
            result = errno;
            break;
        }
        block.rsync_data_block_len = static_cast<u_int>(got);
        flog(FLOG_DEBUG, "lunward_rsync_put_file(): sending %d bytes\n", static_cast<int>(got));
        lunward_rpc_returned_data_t *reply = lunward_rpc_call(connection, request, rsync_put_file_1, B_FALSE);
        if (reply == nullptr) {
            flog(FLOG_DEBUG, "lunward_rsync_put_file(): RPC call returned NULL back.\n");
            result = 4;
            break;
        }
        result = reply->return_code;
        lunward_rpc_returned_data_t_free(reply);
        // After a full block the loop goes round again. 32768 bytes are sent as 16384, 16384 and
        // 0, and the last, short block ends it.
        if (result != 0 || got < LUNWARD_RSYNC_BLOCK_SIZE)
            break;
        request->rsync_append = 1;
    }
    close(fd);
    set_text(&request->rsync_read_filename, "");
    // The same request serves the calls that follow, so the block is released and its length set
    // to 0 together; a length without data behind it must not be encoded.
    free(block.rsync_data_block_val);
    block.rsync_data_block_val = nullptr;
    block.rsync_data_block_len = 0;
    LUNWARD_TRACE_EXIT();
    return result;
}

// Compares the local file with the node's signature and writes the differences to the delta file.
// It works on this node alone and makes no remote call. The result is 0 or 1, the cause of a
// failure being found only in the debug log.
int lunward_rsync_create_delta(rpc_connections_t *, lunward_rpc_outbound_data_t *request)
{
    LUNWARD_TRACE_ENTRY();
    const char *signature_path = request->rsync_signature_file;
    const char *local_path = request->rsync_source_file;
    const char *delta_path = request->rsync_delta_file;
    flog(FLOG_DEBUG, "creating delta on local file '%s'\n", signature_path);
    // Starts as a failure and turns 0 only after the last step, so each jump to done reports an
    // error without setting a code.
    int result = 1;
    // Declared before the first goto, since C++ forbids jumping past initialised variables, and
    // null so that the clean-up knows what was opened.
    FILE *signature = nullptr, *local = nullptr, *delta = nullptr;
    rs_signature_t *sums = nullptr;
    rs_result r;
    if ((signature = lunward_rsync_fopen(signature_path, LUNWARD_RSYNC_READ)) == nullptr) {
        flog(FLOG_DEBUG, "open(%s, 'rb') failed: %s", signature_path, strerror(errno));
        goto done;
    }
    flog(FLOG_DEBUG, "open(%s, 'rb') OK (signature file from remote node)", signature_path);
    // The file to send is the one the user named, wherever it lies.
    if ((local = fopen(local_path, "rb")) == nullptr) {
        flog(FLOG_DEBUG, "open(%s, 'rb') failed: %s", local_path, strerror(errno));
        goto done;
    }
    flog(FLOG_DEBUG, "open(%s, 'rb') OK (local file to compare sig to)", local_path);
    if ((delta = lunward_rsync_fopen(delta_path, LUNWARD_RSYNC_WRITE)) == nullptr) {
        flog(FLOG_DEBUG, "open(%s, 'wb') failed: %s", delta_path, strerror(errno));
        goto done;
    }
    flog(FLOG_DEBUG, "open(%s, 'wb') OK (delta file to write changes)", delta_path);
    if ((r = rs_loadsig_file(signature, &sums, nullptr)) != RS_DONE) {
        flog(FLOG_DEBUG, "rs_loadsig_file failed on %s: %s", signature_path, rs_strerror(r));
        goto done;
    }
    // librsync needs this index over the loaded signature before rs_delta_file can look blocks up
    // in it.
    if ((r = rs_build_hash_table(sums)) != RS_DONE) {
        flog(FLOG_DEBUG, "rs_build_hash_table failed: %s", rs_strerror(r));
        goto done;
    }
    if ((r = rs_delta_file(sums, local, delta, nullptr)) != RS_DONE) {
        flog(FLOG_DEBUG, "rs_delta_file failed: %s", rs_strerror(r));
        goto done;
    }
    result = 0;
done:
    // Reached on success and on failure alike, so each resource is tested before it is released.
    if (sums != nullptr)
        rs_free_sumset(sums);
    if (signature != nullptr)
        fclose(signature);
    if (local != nullptr)
        fclose(local);
    // A delta that did not reach the disc whole must not be sent.
    if (delta != nullptr && fclose(delta) != 0)
        result = 1;
    flog(FLOG_DEBUG, "creating delta file '%s' created.\n", delta_path);
    LUNWARD_TRACE_EXIT();
    return result;
}

// Has the node build the patched file and checks it against the local one. 0 means that the node
// succeeded and both sums are equal, 4 that no reply came, and EINVAL that the sums differ or one
// is missing.
int lunward_rsync_apply_delta(rpc_connections_t *connection, lunward_rpc_outbound_data_t *request,
                              const char *local_path)
{
    LUNWARD_TRACE_ENTRY();
    // The sum is taken before the remote call. If it fails, the delta is still applied, but the
    // empty sum then makes the check below fail.
    std::string local_sum;
    if (const char *sum = rsyncqz_md5_file(local_path))
        local_sum = sum;
    else
        flog(FLOG_DEBUG, "lunward_rsync_apply_delta(): failed to checksum file %s - %s\n", local_path,
             lunward_strerror(errno));
    lunward_rpc_returned_data_t *reply = lunward_rpc_call(connection, request, rsync_apply_delta_1, B_FALSE);
    if (reply == nullptr) {
        flog(FLOG_DEBUG, "lunward_rsync_apply_delta(): RPC call returned NULL back.\n");
        LUNWARD_TRACE_EXIT();
        return 4;
    }
    int code = reply->return_code;
    std::string remote_sum = reply->checksum != nullptr ? reply->checksum : "";
    lunward_rpc_returned_data_t_free(reply);
    // A patch the node could not make reports its own code, not a mismatch.
    if (code != 0) {
        LUNWARD_TRACE_EXIT();
        return code;
    }
    // Empty sums are tested separately, as two missing sums would otherwise compare as equal.
    if (local_sum.empty() || remote_sum.empty() || local_sum != remote_sum) {
        flog(FLOG_DEBUG, "lunward_rsync_apply_delta(): local/remote checksum match FAIL (%s != %s)\n",
             local_sum.empty() ? "NULL" : local_sum.c_str(), remote_sum.c_str());
        LUNWARD_TRACE_EXIT();
        return EINVAL;
    }
    flog(FLOG_DEBUG, "lunward_rsync_apply_delta(): local/remote checksums match.\n");
    LUNWARD_TRACE_EXIT();
    return 0;
}

// Relies on the paths from fill_paths and is asked for only after lunward_rsync_apply_delta found
// the sums equal.
int lunward_rsync_rename(rpc_connections_t *connection, lunward_rpc_outbound_data_t *request)
{
    return call_for_code(connection, request, rsync_rename_1, "lunward_rsync_rename(): RPC call returned NULL back.\n");
}

// Comes last on a node, after the rename, and works from the same paths; it concerns the node's
// side, while lunward_rsync unlinks this node's signature and delta itself.
int lunward_rsync_tidy(rpc_connections_t *connection, lunward_rpc_outbound_data_t *request)
{
    return call_for_code(connection, request, rsync_tidy_1, "lunward_rsync_tidy(): RPC call returned NULL back.\n");
}
