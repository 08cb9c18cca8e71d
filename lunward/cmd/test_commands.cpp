// test-rpc and test-harness.
#include "lunward/cmd/test_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lunward/lib/connections.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/naming.h"
#include "lunward/lib/scsi_name.h"
#include "lunward/lib/utils.h"
#include "lunward/lib/version.h"
#include "lunward/rpc/connect.h"
#include "lunward/rpc/fanout.h"

unsigned long calculate_time_taken(struct timeval before, struct timeval after)
{
    return lunward_calculate_time_taken(before, after);
}

// Gives 0 only when the client is created, a reply arrives and its return code is 0; every other
// outcome is 11. Progress and errors go to standard error. Until the connection record exists this
// function must destroy the client itself; from then on the record owns it and
// lunward_rpc_connection_shutdown_all releases both.
int test_rpc_connection(lunward_handle_t *handle, const char *transport, const char *program_name,
                        rpcprog_t program, rpcvers_t version)
{
    const rpc_timeout_t &t = handle->lunward_rpc_outbound_data->rpc_timeout;
    // The same limit is used for creating the client and stored in the connection record for the
    // call that follows.
    struct timeval timeout = {t.seconds, t.useconds};
    const char *host = handle->rpc_test_host;
    fprintf(stderr, "Creating %s RPC connection to %s:%s, program number 0X%x, version %ld with timeout %ld seconds...",
            program_name, host, transport, static_cast<unsigned>(program), static_cast<long>(version),
            static_cast<long>(timeout.tv_sec));
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    CLIENT *client = lunward_clnt_create_timed(host, program, version, transport, &timeout);
    gettimeofday(&after, nullptr);
    fprintf(stderr, "returned, total time in clnt_create_timed() = %ld microseconds\n",
            static_cast<long>(calculate_time_taken(before, after)));
    // Without a client there is no handle to ask, so the reason comes from the library's creation
    // error; the later failures use clnt_sperror on the live client.
    if (client == nullptr) {
        flog(FLOG_STDERR, "ERROR: Could not remote connect to lunward RPC server %s: [%s].\n", host,
             clnt_spcreateerror("RPC error was"));
        return 11;
    }
    // Starts as a failure, so only the branch that sees a good reply has to change it.
    int result = 11;
    // The fresh record has no successor, so it serves as a complete one-node list for the shutdown
    // below.
    rpc_connections_t *c = lunward_rpc_connection_malloc_structure(client, host, timeout, 1);
    if (c == nullptr) {
        clnt_destroy(client);
        return 11;
    }
    fprintf(stderr, "OK: connection successful - making simple RPC call to check version...");
    lunward_rpc_returned_data_t *reply =
        lunward_rpc_call(c, handle->lunward_rpc_outbound_data, lunward_ping_int_1, B_TRUE);
    if (reply == nullptr) {
        fprintf(stderr, "ERROR: check rpc version on %s returned nothing: %s\n", host, clnt_sperror(client, host));
    } else if (reply->return_code != 0) {
        fprintf(stderr, "*** RPC version check call to %s failed: %s\n", host, clnt_sperror(client, host));
    } else {
        // Both versions are only shown: a difference between them does not change the result. A
        // reply without a version prints as empty text.
        fprintf(stderr, "success, local/remote version - %s/%s\n", lunward_get_version(),
                reply->lunward_version ? reply->lunward_version : "");
        result = 0;
    }
    lunward_rpc_returned_data_t_free(reply);
    // Must come after the messages above, since clnt_sperror reads the client that this destroys.
    lunward_rpc_connection_shutdown_all(c);
    fprintf(stderr, "\n");
    return result;
}

// Both transports are tried even when TCP fails, so the user sees both outcomes. The TCP code
// takes precedence: TCP 0 and UDP 11 give 11, and only two successes give 0.
int lunward_test_rpc(lunward_handle_t *handle)
{
    if (handle->rpc_test_host == nullptr) {
        fprintf(stderr, "Error, please specify a remote host to test RPC against: \"lunward test-rpc <host>\"\n");
        return EINVAL;
    }
    fprintf(stderr, "Note! This test uses both TCP and UDP, however, LUNWARD uses just TCP (UDP test for completeness)\n\n");
    int tcp = test_rpc_connection(handle, "tcp", "LUNWARD", RPCVIEWS_PROG, RPCVIEWS_VERS);
    int udp = test_rpc_connection(handle, "udp", "LUNWARD", RPCVIEWS_PROG, RPCVIEWS_VERS);
    return tcp != 0 ? tcp : udp;
}

void lunward_show_OK_result(const char *text)
{
    if (text != nullptr)
        printf("%sOK (%s)%s\n", LUNWARD_GREEN, text, LUNWARD_RESET);
    else
        printf("%sOK%s\n", LUNWARD_GREEN, LUNWARD_RESET);
}

// The constant 1 lets a caller return or accumulate the failure in the same statement that prints
// it.
int lunward_show_ERR_result(const char *text)
{
    if (text != nullptr)
        printf("%sERR (%s)%s\n", LUNWARD_RED, text, LUNWARD_RESET);
    else
        printf("%sERR%s\n", LUNWARD_RED, LUNWARD_RESET);
    return 1;
}

namespace {

// Prints the outcome and turns it into 0 or 1, which the harness ORs into its running result. The
// text, when given, appears in brackets after OK or ERR.
int verdict(bool passed, const char *text = nullptr)
{
    if (passed) {
        lunward_show_OK_result(text);
        return 0;
    }
    return lunward_show_ERR_result(text);
}

}  // namespace

// Runs every case even after a failure, so one run shows all that is wrong. One bad case sets
// failed to 1 and no later success clears it. The inputs are built in and the handle is not used.
int lunward_test_harness(lunward_handle_t *)
{
    int failed = 0;

    printf("*** lunward_is_numeric_str:\n");
    const struct {
        const char *input;
        boolean_t allow_negative;
        boolean_t expected;
    } numeric[] = {
        {"12345678900", B_FALSE, B_TRUE}, {"-1234567890", B_FALSE, B_FALSE}, {"-1234567890", B_TRUE, B_TRUE},
        {"1234a567890", B_TRUE, B_FALSE}, {"1234-567890", B_TRUE, B_FALSE},
    };
    for (const auto &c : numeric) {
        printf("lunward_is_numeric_str(\"%s\", %s) %s ", c.input, c.allow_negative ? "B_TRUE" : "B_FALSE",
               c.expected ? "== B_TRUE?" : "== B_FALSE?");
        failed |= verdict(lunward_is_numeric_str(c.input, c.allow_negative) == c.expected);
    }

    printf("\n*** lunward_check_scsi_name_string:\n");
    std::string authority = LUNWARD_ISCSI_NAMING_AUTHORITY;
    // The prefix has 4 characters, so the name is 4 + 219 = 223 long, the longest an iSCSI name
    // may be. The case that appends one more "a" makes 224 and must be refused.
    std::string long_name = "iqn." + std::string(219, 'a');
    // The wwn and eui cases probe the 16 hex digits after the prefix: exactly 16 pass, 17 fail,
    // and so do 16 characters with a T or P among them.
    const struct {
        std::string input;
        int expect;  // 0: must be 0; 1: must not be 0; 2: must be EINVAL
        bool show_length;
    } names[] = {
        {"a-random-string", 2, false}, {authority + ":90", 0, false},   {long_name, 0, true},
        {long_name + "a", 1, true},    {authority + "@root", 1, false}, {"wwn.50060481D6F34542", 0, false},
        {"wwn.50060481D6F345423", 1, false}, {"wwn.50060481T6F34542", 1, false}, {"eui.20387ab8943ef754", 0, false},
        {"eui.2100002037P7d1f7", 1, false}, {"eui.210000203787d1f76", 1, false},
    };
    for (const auto &c : names) {
        // The validator takes a writable buffer, so it gets a copy and the message still shows the
        // original input.
        std::string copy = c.input;
        stmfDevid devid;
        int rc = lunward_check_scsi_name_string(copy.data(), &devid);
        const char *expectation = c.expect == 0 ? "== 0?" : c.expect == 1 ? "!= 0?" : "== EINVAL?";
        if (c.show_length)
            printf("lunward_check_scsi_name_string(\"%s\" [%zu chars]) %s ", c.input.c_str(), c.input.size(),
                   expectation);
        else
            printf("lunward_check_scsi_name_string(\"%s\") %s ", c.input.c_str(), expectation);
        // Expectation 1 accepts any non-zero code, while 2 insists on EINVAL.
        failed |= verdict(c.expect == 0 ? rc == 0 : c.expect == 1 ? rc != 0 : rc == EINVAL);
    }

    printf("\n*** lunward_check_hex_upper:\n");
    const struct {
        const char *input;
        int expected;
        bool all_upper;
    } hex[] = {
        {"1234567890abcdef", 0, false}, {"1234567890obcdef", EINVAL, false}, {"aabbccddeeff", 0, true},
        {"1234567890ABCDEF", 0, false}, {"1234567890obcd-f", EINVAL, false},
    };
    for (const auto &c : hex) {
        // The function converts its buffer in place, so it works on a copy, which is then
        // inspected for the converted text.
        std::string copy = c.input;
        int rc = lunward_check_hex_upper(copy.data());
        const char *expectation = c.all_upper ? "== 0 && all upper?" : c.expected == 0 ? "== 0?" : "== EINVAL?";
        printf("lunward_check_hex_upper(\"%s\") %s ", c.input, expectation);
        bool passed = rc == c.expected;
        // Here the return code is not enough: "aabbccddeeff" must have become "AABBCCDDEEFF" in
        // the buffer.
        if (c.all_upper)
            passed = passed && copy == "AABBCCDDEEFF";
        // Picks out the one input that is already upper case, which must come back unchanged.
        if (c.expected == 0 && !c.all_upper && strcmp(c.input, "1234567890ABCDEF") == 0)
            passed = passed && copy == c.input;
        failed |= verdict(passed, copy.c_str());
    }

    printf("\n*** lunward_sub_str:\n");
    const char *sentence = "The quick brown fox jumped over the nand gate";
    const char *expected = "uick brown fox jumped over the nand gate";
    // Start positions count from zero: in "The quick", index 4 is the q and 5 the u, so only 5
    // gives the expected text. Starts 4 and 6 catch an error of one in either direction.
    const struct {
        int start;
        bool equal;
    } cuts[] = {{5, true}, {4, false}, {6, false}};
    for (const auto &c : cuts) {
        char *cut = lunward_sub_str(sentence, c.start, -1);
        printf("lunward_sub_str(\"%s\", %d, -1) %s \"%s\"? ", sentence, c.start, c.equal ? "==" : "!=", expected);
        // The null test keeps strcmp from reading a missing result. A null fails the case that
        // expects equality but passes the two that expect a difference.
        bool same = cut != nullptr && strcmp(cut, expected) == 0;
        failed |= verdict(c.equal ? same : !same);
        free(cut);
    }

    printf("\nOverall test result: %s%s%s\n", failed ? LUNWARD_RED : LUNWARD_GREEN,
           failed ? "*** FAIL ***" : "SUCCESS!", LUNWARD_RESET);
    fflush(stdout);
    return failed ? 1 : 0;
}
