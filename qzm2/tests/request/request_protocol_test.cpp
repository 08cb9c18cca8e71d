// The request protocol without the network: limits, dispatch, the
// authentication line, the action requests per instance state, the update
// lock and the file steps, the listings and the info records.
#include "request_test_util.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "qzmlib/crc16.h"
#include "request_config_update.h"

using namespace request_test;

// The numbers that the tests expect follow from the order in this text. The services are web 0, db
// 1 and remote 2; the links are node1's net 0, disc 1 and serial 2, then node2's net 3. The
// service remote has a SERVER section for node2 alone, so on node1 it has no local instance.
// Inserting a section in the middle renumbers the expected replies.
std::string RequestFixture::config_text()
{
    return "CLUSTER_NAME unit_cluster\n"
           "CLUSTER_DESCRIPTION \"A cluster\"\n"
           "POLL_TIME 2\n"
           "UI_HINT color = blue\n"
           "MACHINE node1 10.0.0.1\n"
           "  NET node2 10.0.0.2:1195 VIA 10.0.0.254:1196\n"
           "  DISC node2 /dev/sdb:24,/dev/sdc:32\n"
           "  SERIAL node2 /dev/ttyS0\n"
           "MACHINE node2 10.0.0.2\n"
           "  NET node1\n"
           "SERVICE web 10.0.0.5 24 \"Web \\ front\"\n"
           "  INITTIMEOUT 30\n"
           "  RUNTIMEOUT 20\n"
           "  IPDEVICE eth0\n"
           "  SETENV LANG \"C x\"\n"
           "  SERVER node1\n"
           "    EXTRA_IPDEVICE eth1\n"
           "    IPDEV_ADDRESS 10.1.0.5 / 16\n"
           "    IPDEV_ADDRESS INET6 fe80::5 / 64\n"
           "    RUN_MONITOR node2 OR TRUE\n"
           "  SERVER node2\n"
           "SERVICE db 10.0.0.6 \"database\"\n"
           "  IPDEVICE eth0\n"
           "  SERVER node2\n"
           "  SERVER node1\n"
           "SERVICE remote 10.0.0.7 \"elsewhere\"\n"
           "  IPDEVICE eth0\n"
           "  SERVER node2\n";
}

namespace {

// The line feeds are dropped, and a text that ends in one gives no empty last element. Text after
// the last line feed still counts as a line: a listing that ends in "\n" and a NUL has the NUL as
// its own last element, and the line counts in the tests include it.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Splits at white space alone and knows nothing of quotes or brackets. "(450 8 32720)" therefore
// counts as three tokens, which is how a disc record with six tokens before the bracket comes to
// nine.
size_t tokens(const std::string &line)
{
    std::istringstream in(line);
    size_t n = 0;
    for (std::string t; in >> t;)
        ++n;
    return n;
}

// Looks at the first character only and keeps the order of the reply. The status line "a" is not
// taken for an A record, because the comparison is case-sensitive. An empty result means that no
// record of that letter was sent.
std::vector<std::string> with_letter(const std::string &text, char letter)
{
    std::vector<std::string> out;
    for (const std::string &l : lines_of(text))
        if (!l.empty() && l[0] == letter)
            out.push_back(l);
    return out;
}

}  // namespace

using qzm2_request_protocol = RequestFixture;

// Pins the length limit on both sides. "C" with 1279 blanks is 1280 characters and is answered;
// one blank more makes 1281 and is dropped without a reply. The limit depends on the first
// character, as the longer '@' message after the loop shows.
TEST_F(qzm2_request_protocol, LimitsAndUnknownRequests)
{
    // Only the @A case is wrapped in authed(), so that it gets as far as the choice of the @A
    // request. The others show what a client without a password is told. In "C 1" the blank is
    // skipped and the unknown letter comes back in an X record.
    struct Case {
        std::string message, reply;
    } cases[] = {
        {"E", "dUnknown request\n"},
        {"e 0", "dUnknown request\n"},
        {"@FD /etc", "u Unknown @ request\n"},
        {"@", "u Unknown @ request\n"},
        {authed("@AX 0"), "d Unknown @A request\n"},
        {"C", "a\n"},
        {"C?", "a\n? ABCFGHILMNOPRSTWY\n"},
        {"Cq", "a\nX q\n"},
        {"C 1", "a\nX 1\n"},
        {std::string("C") + std::string(1279, ' '), "a\n"},
        {std::string("C") + std::string(1280, ' '), "<dropped>"},
        {std::string("\x01") + std::string(1300, 'x'), "<dropped>"},
    };
    for (const Case &c : cases) {
        // Some messages are over 1200 characters long, so the trace shows the first 40 only.
        // substr from position 0 also works for the one-letter messages.
        SCOPED_TRACE(c.message.substr(0, 40));
        EXPECT_EQ(serve(c.message), c.reply);
    }
    // The same size beginning with '@' is served.
    EXPECT_EQ(serve("@FD " + std::string(1300, 'x')), "u Unknown @ request\n");
}

// Each refusal gives the same bare "e", so a client does not learn whether the user, the password,
// the salt or the form of the line was wrong. The digest covers the request line, the user, the
// password and the salt; the cases change one of these or the layout of the line.
TEST_F(qzm2_request_protocol, AuthenticationLine)
{
    std::string line = "J";
    std::string good = digest_of(line);
    std::string changed = good;
    // Whatever digit stands at position 7, the result differs from it: '0' becomes '1' and any
    // other digit becomes '0'. A fixed replacement would leave the digest correct whenever it
    // happened to match.
    changed[7] = changed[7] == '0' ? '1' : '0';
    std::string lower = good;
    for (char &c : lower)
        c = static_cast<char>(tolower(c));
    // One letter and 135 blanks make 136 characters. Its case sends a digest computed over this
    // very line, so the length alone causes the refusal. The check after the loop uses 135
    // characters and passes, which puts the limit between the two.
    std::string long_line = "J" + std::string(135, ' ');
    struct Case {
        const char *what;
        std::string message;
        std::string reply;
    } cases[] = {
        {"correct", line + "\nadmin " + good + "\n", "a"},
        {"lower-case digits", line + "\nadmin " + lower + "\n", "a"},
        {"trailing text ignored", line + "\nadmin " + good + "zz\n", "a"},
        {"digit changed", line + "\nadmin " + changed + "\n", "e"},
        {"line missing", line, "e"},
        {"39 digits", line + "\nadmin " + good.substr(0, 39) + "\n", "e"},
        {"unknown user", line + "\nnobody " + digest_of(line, "nobody") + "\n", "e"},
        {"wrong password", line + "\nadmin " + digest_of(line, "admin", "other") + "\n", "e"},
        {"other salt", line + "\nadmin " + digest_of(line, "admin", password, salt + 1) + "\n", "e"},
        {"request line of 136", long_line + "\nadmin " + digest_of(long_line) + "\n", "e"},
        {"user name of 30", "J\n" + std::string(30, 'u') + " " + good + "\n", "e"},
        {"no blank", "J\nadmin" + good + "\n", "e"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(serve(c.message), c.reply);
    }
    // A request line of 135 characters is still checked.
    std::string line135 = "J" + std::string(134, ' ');
    EXPECT_EQ(serve(line135 + "\nadmin " + digest_of(line135) + "\n"), "a");
}

// Runs an accepted and a refused request at a high debug level. The refused one carries only 30
// digits, so the search is for those 30: that finds the shortened digest as well as the whole one.
TEST_F(qzm2_request_protocol, NothingSecretReachesTheLog)
{
    std::string message = authed("J");
    std::string digest = digest_of("J");
    // Debugbool is a global that outlives the test, so the old level is put back before the log is
    // examined. The checks in between are EXPECT, not ASSERT, so a failing one does not skip the
    // restoring.
    int saved = Debugbool;
    Debugbool = 9;
    testing::internal::CaptureStderr();
    EXPECT_EQ(serve(message), "a");
    EXPECT_EQ(serve("J\nadmin " + digest.substr(0, 30) + "\n"), "e");
    std::string log = testing::internal::GetCapturedStderr();
    Debugbool = saved;
    EXPECT_EQ(log.find(digest.substr(0, 30)), std::string::npos) << log;
    // Shows that the authentication code did write to the captured log. Without this check the
    // search for the digest would also succeed on an empty log and prove nothing.
    EXPECT_NE(log.find("Authorisation succeeded"), std::string::npos) << log;
}

TEST_F(qzm2_request_protocol, ActionRepliesPerInstanceState)
{
    // reply letter per request and instance state of service 0 ("web").
    const std::map<char, std::map<service_state, char>> table = {
        {'B', {{running, 'a'}, {stopped, 'g'}, {starting, 'g'}, {panicked, 'g'}}},
        {'F', {{running, 'a'}, {stopped, 'g'}, {halted, 'g'}}},
        {'G', {{running, 'a'}, {stopped, 'c'}, {halted, 'b'}, {starting, 'b'}, {broken_safe, 'b'}}},
        {'K', {{running, 'a'}, {stopped, 'a'}, {panicked, 'w'}, {starting, 'w'}}},
        {'H', {{running, 'a'}, {stopped, 'a'}, {panicked, 'a'}}},
        {'I', {{running, 'a'}, {stopped, 'a'}}},
        {'W', {{running, 'a'}, {lost, 'a'}}},
        {'X', {{running, 'a'}, {stopped, 'a'}}},
        {'U', {{panicked, 'a'}, {broken_unsafe, 'a'}, {broken_safe, 'a'}, {broken_site_safe, 'a'}, {running, 'j'},
               {stopped, 'j'}}},
        {'[', {{panicked, 'a'}, {broken_unsafe, 'a'}, {broken_safe, 'j'}, {running, 'j'}}},
    };
    // The request that each letter leaves in the instance when it is accepted. A letter added to
    // the reply table needs an entry here as soon as one of its states answers 'a', since at()
    // throws for a letter that it does not find.
    const std::map<char, action_request> posted = {
        {'B', bounce_request},     {'F', pass_request},          {'G', stop_request},
        {'K', bstop_request},      {'H', set_manual_request},    {'I', set_automatic_request},
        {'W', set_blocked_request}, {'X', set_unblocked_request}, {'U', repair_request},
        {'[', sayrunning_request},
    };
    st_instance *web = local(0);
    for (const auto &[letter, states] : table) {
        for (const auto &[state, reply] : states) {
            SCOPED_TRACE(std::string(1, letter) + " in state " + std::to_string(state));
            // The state is written straight into the instance record, so each combination is
            // reached without running a service. Rows do not depend on the state that an earlier
            // row left behind.
            web->status.s_state = state;
            // Needed before each request: one still pending from the round before would make a
            // different letter answer 'k' for busy, and a pending one of the same kind would hide
            // that nothing new was posted.
            web->request = no_request;
            EXPECT_EQ(serve(authed(std::string(1, letter) + " 0")), std::string(1, reply));
            // K also posts for a stopped or waiting instance that is unblocked.
            bool posts = reply == 'a' || (letter == 'K' && reply == 'w');
            // For example, G in state halted answers 'b', so no_request is expected and the
            // instance must be untouched. K in state panicked answers 'w' and still expects
            // bstop_request.
            int expected = posts ? posted.at(letter) : no_request;
            EXPECT_EQ(web->request, expected);
        }
    }
    // Quickstart by @AQ.
    web->request = no_request;
    EXPECT_EQ(serve(authed("@AQ 0")), "a");
    EXPECT_EQ(web->request, set_quickstart_request);
}

// The model has services 0 to 2. An unusable number gets the same 'g' whether it is too large,
// negative, not a number, absent or beyond the integer range, and so does service 2, which exists
// but not on this node.
TEST_F(qzm2_request_protocol, ServiceNumbersAndBusyInstances)
{
    local(0)->status.s_state = running;
    struct Case {
        std::string line, reply;
    } numbers[] = {
        {"H 3", "g"},   // equal to the number of services
        {"H -1", "g"},  {"H x", "g"}, {"H", "g"},
        {"H 2", "g"},   // a service with no instance here
        {"H 99999999999999999999", "g"},
        {"H  1", "a"},  // white space before the number
    };
    for (const Case &c : numbers) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(serve(authed(c.line)), c.reply);
    }
    // The same action twice is accepted; another one is busy until applied.
    local(0)->request = no_request;
    EXPECT_EQ(serve(authed("H 0")), "a");
    EXPECT_EQ(serve(authed("H 0")), "a");
    EXPECT_EQ(serve(authed("I 0")), "k");
    EXPECT_EQ(serve(authed("B 0")), "k");
    EXPECT_EQ(local(0)->request, set_manual_request);
    // K for a stopped instance the operator blocked posts nothing and is
    // accepted.
    local(0)->request = no_request;
    local(0)->status.s_state = stopped;
    // The two K steps below share the stopped state and s_unblocked 0 and differ only in
    // operator_blocked. That flag alone decides whether bstop_request is posted, although both
    // replies are "a".
    local(0)->status.s_unblocked = 0;
    local(0)->operator_blocked = true;
    EXPECT_EQ(serve(authed("K 0")), "a");
    EXPECT_EQ(local(0)->request, no_request);
    // One that only a monitor holds back gets the operator's block, which
    // outlasts the monitor's.
    local(0)->operator_blocked = false;
    EXPECT_EQ(serve(authed("K 0")), "a");
    EXPECT_EQ(local(0)->request, bstop_request);
}

// The cases build on each other, so their order matters: ini and run are the values in force after
// the line, not the ones it sends. A 0 leaves that value alone, so "D 0 0 60" after 40 and 50
// gives 40 and 60.
TEST_F(qzm2_request_protocol, Timeouts)
{
    st_instance *web = local(0);
    struct Case {
        std::string line, reply;
        int ini, run;
    } cases[] = {
        {"D 0 0 0", "a", 30, 20},
        {"D 0 40 50", "a", 40, 50},
        {"D 0 0 60", "a", 40, 60},
        {"D 0 40", "d", 40, 60},
        {"D 0 2 0", "d", 40, 60},   // POLL_TIME is below the minimum
        {"D 0 3 3", "a", 3, 3},     // POLL_TIME + 1
        {"D 0 -5 0", "d", 3, 3},
        {"D 0 32767 0", "a", 32767, 3},
        {"D 0 32768 0", "d", 32767, 3},  // would wrap in the 16-bit field
        {"D 0 70000 10", "d", 32767, 3},
        {"D 5 10 10", "g", 32767, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(serve(authed(c.line)), c.reply);
        // Both values are checked after refusals too, because a refused line must change neither.
        // "D 0 70000 10" has an acceptable second number, yet the run time-out stays 3.
        EXPECT_EQ(web->initimeout, c.ini);
        EXPECT_EQ(web->runtimeout, c.run);
    }
}

TEST_F(qzm2_request_protocol, DaemonRequestsAndRefusingStates)
{
    EXPECT_EQ(serve(authed("J")), "a");
    EXPECT_EQ(serve(authed("Jx")), "u Unknown req2a command 'Jx'\n");
    EXPECT_EQ(serve(authed("J7")), "u Unknown req2a command 'J7'\n");
    EXPECT_EQ(serve(authed("J ")), "a");
    EXPECT_EQ(serve(authed("M person host")), "a");
    // Compares the whole action word, so it also shows that the refused Jx and J7 and the accepted
    // M added no bits of their own.
    EXPECT_EQ(action_word_get(), QZM_ACTION_SHUTDOWN);
    EXPECT_EQ(serve(authed("JA")), "a");
    // Masked, unlike the comparison above, because the shutdown bit from the earlier J may still
    // be set. All bits of the halting mask must be there; others are allowed.
    EXPECT_EQ(action_word_get() & QZM_ACTION_HALTING, QZM_ACTION_HALTING);
    // Halting: every authenticated request gets 'i'; the others are served.
    EXPECT_EQ(serve(authed("J")), "i");
    EXPECT_EQ(serve(authed("H 0")), "i");
    EXPECT_EQ(serve("C"), "a\n");
    EXPECT_EQ(with_letter(serve("CF"), 'F'), std::vector<std::string>{"F C=0 E=0 R=0 S=0 H=1"});
    // The halting bits have to go first, or L would get 'i' like the other authenticated requests
    // and the stop state could not be reached.
    action_word_clear();
    EXPECT_EQ(serve(authed("L")), "a");
    EXPECT_EQ(action_word_get(), QZM_ACTION_STOP);
    EXPECT_EQ(serve(authed("J")), "i");
    EXPECT_EQ(with_letter(serve("CF"), 'F'), std::vector<std::string>{"F C=0 E=0 R=0 S=1 H=0"});
}

TEST_F(qzm2_request_protocol, MailboxRequestsWithoutMailboxAreRefused)
{
    // A line that cannot reach the parent is never answered as taken.
    close(mailbox[0]);
    close(mailbox[1]);
    // With -1 in both places the array no longer holds the numbers of closed descriptors, which
    // the next file opened could be given. A request would then write its line into that file
    // instead of finding no mailbox.
    mailbox[0] = mailbox[1] = -1;
    for (const std::string &message : {authed("a 5 text"), std::string("Y 0 3 lost line")}) {
        SCOPED_TRACE(message.substr(0, 10));
        EXPECT_EQ(serve(message), "d No mailbox for this request\n");
    }
}

// Each case checks the reply and the exact line that arrives for the parent. A refused request
// must leave the mailbox empty. The accepted numbers run from -10 to 63, with -11 and 64 as the
// first refused on either side, and the blanks inside a line are passed on unchanged.
TEST_F(qzm2_request_protocol, MailboxRequests)
{
    struct Case {
        // In the forged-line case each control character becomes one blank: the line feed after
        // "hello" gives one, the carriage return and the escape character give the two before
        // "[2J". Nothing is removed, so the visible text keeps its length.
        std::string message, reply, mailbox;
    } cases[] = {
        {authed("a -10 text with blanks"), "a", "a -10 text with blanks"},
        {authed("a 63 x"), "a", "a 63 x"},
        {authed("a   5   y"), "a", "a   5   y"},
        {authed("a -11 x"), "l", ""},
        {authed("a 64 x"), "l", ""},
        {authed("a x"), "l", ""},
        {authed("a -"), "l", ""},
        // Control characters and line feeds are blanked: no forged log line.
        {"Y 0 3 hello\nforged line\r\x1b[2J", "a", "Y 0 3 hello forged line  [2J"},
        // The digest of an authentication line never reaches the log.
        {authed("Y 0 3 hi"), "a", "Y 0 3 hi admin ****"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message.substr(0, 30));
        EXPECT_EQ(serve(c.message), c.reply);
        EXPECT_EQ(mailbox_text(), c.mailbox);
    }
    // Slot numbers as the parent reads them back: -10 is slot 0, 63 slot 73.
    strcpy(config.aux_strings[0], "lowest slot");
    strcpy(config.aux_strings[73], "highest");
    // The index is the slot number plus 10, so index 11 is slot 1. Only the three slots filled
    // here give A records, in the order of their numbers; empty slots are left out of the reply.
    strcpy(config.aux_strings[11], "one");
    EXPECT_EQ(with_letter(serve("CA"), 'A'),
              (std::vector<std::string>{"A -10 lowest slot", "A 1 one", "A 63 highest"}));
}

// Follows one lock through taking, renewing, releasing and expiring. Time is counted in poll
// sequence numbers, not in seconds, so the test can let a lock expire by raising
// config.sequence_num. The holder's name in a refusal is the key's text after the '!' joined to
// the authenticated user.
TEST_F(qzm2_request_protocol, UpdateLockGateAndKeys)
{
    const std::string key = "qzmapi/QZMActions_42!tester@host";
    EXPECT_EQ(serve(authed("@LL 1234567890123456789")), "l config update key too short\n");
    EXPECT_FALSE(ll_locked());
    EXPECT_EQ(serve(authed("@LL " + key)), "a");
    EXPECT_TRUE(ll_locked());
    // A 15-second lock at POLL_TIME 2: 15 / 2 + 1 polls.
    EXPECT_EQ(lock_record.lock_expire_sequence_number, 100 + 15 / 2 + 1);
    // The gate works on requests with and without authentication: T and J are both turned away
    // with 'p', while the info request C still gets through.
    EXPECT_EQ(serve("T"), "p@LL locked");
    EXPECT_EQ(serve(authed("J")), "p@LL locked");
    EXPECT_EQ(serve("CC").substr(0, 4), "a\nC ");
    // Another key is refused with the holder's name.
    EXPECT_EQ(serve(authed("@LL another_key_of_25_chars")), "m tester@host!admin\n");
    EXPECT_EQ(serve(authed("@LU another_key_of_25_chars")), "m tester@host!admin\n");
    // The holder renews with a period; out-of-range periods give 60 s.
    EXPECT_EQ(serve(authed("@LL " + key + " 100")), "a");
    // With the sequence number at 100, a period of 100 s gives 100 + 50 + 1 = 151. The 300 s asked
    // for next is out of range and counts as 60 s, which would give 131; as that is earlier, 151
    // stays.
    EXPECT_EQ(lock_record.lock_expire_sequence_number, 100 + 100 / 2 + 1);
    EXPECT_EQ(serve(authed("@LL " + key + " 300")), "a");
    EXPECT_EQ(lock_record.lock_expire_sequence_number, 100 + 100 / 2 + 1);  // never moved back
    EXPECT_EQ(serve(authed("@LZ " + key)), "a");
    EXPECT_EQ(serve(authed("@LU " + key)), "a");
    EXPECT_FALSE(ll_locked());
    EXPECT_NE(serve("T")[0], 'p');
    // An expired lock is free for another key.
    EXPECT_EQ(serve(authed("@LL " + key)), "a");
    // The lock just taken would end at 108. Moving the sequence number from 100 to 200 puts it in
    // the past, so the other key gets the lock with no unlock in between.
    config.sequence_num += 100;
    EXPECT_FALSE(ll_locked());
    EXPECT_EQ(serve(authed("@LL another_key_of_25_chars")), "a");
    // A key of 100 characters locks with its first 80.
    ll_unlock();
    std::string long_key(100, 'k');
    EXPECT_EQ(serve(authed("@LL " + long_key)), "a");
    EXPECT_EQ(std::string(const_cast<char *>(lock_record.config_update_key)), std::string(80, 'k') + "!admin");
    // The size and the CRC are both there, yet with a key of more than 80 characters @LN answers
    // that arguments are lacking. @LU with the same key still releases the lock.
    EXPECT_EQ(serve(authed("@LN " + long_key + " 10 abcd")), "l Too few arguments\n");
    EXPECT_EQ(serve(authed("@LU " + long_key)), "a");
    // Scripts running: the lock is refused and released.
    local(0)->status.s_state = starting;
    EXPECT_EQ(serve(authed("@LL " + key)), "d");
    EXPECT_FALSE(ll_locked());
}

// Takes one new file through upload, commit, both restarts and back-out in a single run. Each step
// starts from the files that the one before left in etc/, so the steps cannot be reordered.
// old_config is the file the daemon runs throughout and must be found again at the end.
TEST_F(qzm2_request_protocol, NewFileCommitRestartAndGenerations)
{
    SKIP_UNLESS_HOST_CAN_BE_NAMED();
    const std::string key = "unit-test-key-0123456789";
    const std::string old_config = read_file("etc/config");
    const std::string fresh = config_for_this_host("fresh");
    // The restart requests are refused unless bin/reconfigure can be executed, so it has to exist
    // before the @LH and @LR below.
    make_restart_program();
    char crc_text[8];
    crc16 crc;
    // The CRC travels as lower-case hex without leading zeros. Sixteen bits need at most four
    // digits, so eight bytes have room for them and the NUL.
    snprintf(crc_text, sizeof crc_text, "%x", crc.block(fresh.data(), fresh.size()));
    // With no lock held, the 'm' comes without a name. Once the lock is taken, a stranger's
    // request further down gets "m admin", which names the holder.
    EXPECT_EQ(serve(authed("@LN " + key + " 10 0")), "m");  // nobody holds the lock
    ASSERT_EQ(serve(authed("@LL " + key)), "a");
    EXPECT_EQ(serve(authed("@LN " + key)), "l Too few arguments\n");
    EXPECT_EQ(serve(authed("@LN " + key + " 12")), "l Too few arguments\n");
    // No data and no more to receive.
    std::string no_data = authed("@LN " + key + " 12 ffff");
    no_data.pop_back();
    EXPECT_EQ(serve(no_data), "d Error receiving " + root + "/etc/config.new: No data available\n");
    // A CRC that differs from the bytes received refuses and removes the file.
    EXPECT_EQ(serve(authed("@LN " + key + " " + std::to_string(fresh.size()) + " 1234", fresh)),
              "d CRC mismatch for " + root + "/etc/config.new: received " + crc_text + ", announced 1234\n");
    EXPECT_FALSE(exists("etc/config.new"));
    // Only the announced size is written.
    EXPECT_EQ(serve(authed("@LN " + key + " " + std::to_string(fresh.size()) + " " + crc_text, fresh + "extra")),
              "a " + std::to_string(fresh.size()) + " bytes written to " + root + "/etc/config.new\n");
    EXPECT_EQ(read_file("etc/config.new"), fresh);
    EXPECT_EQ(serve(authed("@LC " + key)), "a");
    EXPECT_EQ(read_file("etc/config"), fresh);
    EXPECT_EQ(read_file("etc/config.active"), old_config);
    // Generations: config.active becomes .0, older ones move up, 10 is the last.
    for (int g = 0; g <= 10; ++g)
        write_file("etc/config.old." + std::to_string(g), "gen " + std::to_string(g));
    EXPECT_EQ(serve(authed("@LH " + key)), "a");
    EXPECT_EQ(action_word_get(), QZM_ACTION_HOT_RESTART | QZM_ACTION_EXIT);
    EXPECT_EQ(read_file("etc/config.old.0"), old_config);
    // File .1 must now hold "gen 0", and so on up to .10 with "gen 9". The text "gen 10" was in
    // the last place and is dropped; no .11 is made for it.
    for (int g = 1; g <= 10; ++g)
        EXPECT_EQ(read_file("etc/config.old." + std::to_string(g)), "gen " + std::to_string(g - 1));
    EXPECT_FALSE(exists("etc/config.old.11"));
    EXPECT_FALSE(exists("etc/config.active"));
    // Cold restart by the holder: the running file is generation 0 already.
    action_word_clear();
    EXPECT_EQ(serve(authed("@LR " + key)), "a");
    // The word was cleared after the hot restart, so this exact comparison sees the bits of the
    // cold restart alone.
    EXPECT_EQ(action_word_get(), QZM_ACTION_COLD_RESTART | QZM_ACTION_STOP);
    EXPECT_EQ(read_file("etc/config.old.0"), old_config);
    EXPECT_EQ(read_file("etc/config.old.1"), "gen 0");
    // A stranger gets 'm' and moves nothing.
    action_word_clear();
    write_file("etc/config.active", "set aside");
    EXPECT_EQ(serve(authed("@LH someone-else-key-0123456")), "m admin\n");
    EXPECT_EQ(read_file("etc/config.active"), "set aside");
    EXPECT_EQ(read_file("etc/config.old.0"), old_config);
    // Back out: to the file the daemon runs, wherever it is kept; the
    // committed file goes to the generations.
    EXPECT_EQ(serve(authed("@LB " + key)), "a");
    // etc/config.active holds "set aside" here, which is not the running file, so the text must
    // have come from generation 0. The committed file then takes over that place, as the next
    // check shows.
    EXPECT_EQ(read_file("etc/config"), old_config);
    EXPECT_EQ(read_file("etc/config.old.0"), fresh);
    EXPECT_EQ(serve(authed("@LB " + key)), "a");
    EXPECT_EQ(read_file("etc/config"), old_config);
}

// Checks the order in which things reach the disc. An upload syncs the contents first and the
// folder second, so that a crash between the two cannot leave the name on a file whose contents
// were lost. Commit and restart only rename, so the folder is enough; the back-out writes a copy
// and needs both.
TEST_F(qzm2_request_protocol, NewFileAndRenamesAreSyncedToDisc)
{
    SKIP_UNLESS_HOST_CAN_BE_NAMED();
    // What each step syncs, by path, and a sync that fails.
    static std::vector<std::string> synced;
    synced.clear();
    // config_update_sync is a plain function pointer, which a lambda converts to only if it
    // captures nothing. That is why synced is static, and why it is cleared first. The real fsync
    // still runs, so the steps behave as usual while they are recorded.
    config_update_sync = [](int fd) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink does not terminate the text, so the string is built from the length it returns.
        ssize_t n = readlink(link, target, sizeof target - 1);
        synced.push_back(n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
        return fsync(fd);
    };
    const std::string key = "unit-test-key-0123456789";
    // The links under /proc show paths with symbolic links resolved. The temporary root may lie
    // behind such a link, so the folder is resolved in the same way before the two are compared.
    const std::string etc = std::filesystem::canonical(root + "/etc").string();
    const std::string fresh = config_for_this_host("fresh");
    make_restart_program();
    char crc_text[8];
    crc16 crc;
    snprintf(crc_text, sizeof crc_text, "%x", crc.block(fresh.data(), fresh.size()));
    const std::string upload = authed("@LN " + key + " " + std::to_string(fresh.size()) + " " + crc_text, fresh);
    ASSERT_EQ(serve(authed("@LL " + key)), "a");
    // "file": a file in etc/ (the new file has no name until it is
    // whole), "etc": the folder, after the renames.
    struct Step {
        std::string message;
        char reply;
        std::vector<std::string> synced;
    } steps[] = {
        {upload, 'a', {"file", "etc"}},
        {authed("@LC " + key), 'a', {"etc"}},
        {authed("@LH " + key), 'a', {"etc"}},
        {authed("@LB " + key), 'a', {"file", "etc"}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.message.substr(0, 4));
        synced.clear();
        std::string reply = serve(step.message);
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply[0], step.reply) << reply;
        // The exact folder becomes "etc" and a path below it "file", whatever name the link shows
        // for a file not yet named. Any other path is kept as it is, so that a sync in the wrong
        // place appears in the failure text.
        std::vector<std::string> kinds;
        for (const std::string &path : synced)
            kinds.push_back(path == etc ? "etc" : path.rfind(etc + "/", 0) == 0 ? "file" : path);
        EXPECT_EQ(kinds, step.synced);
    }
    // A file that cannot be synced is not reported as written.
    action_word_clear();
    config_update_sync = [](int) {
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(serve(upload), "d Error writing " + root + "/etc/config.new: Input/output error\n");
    // The pointer is global: left on the failing function, it would make later uploads in this
    // process fail.
    config_update_sync = fsync;
}

TEST_F(qzm2_request_protocol, CommitWithoutCurrentConfiguration)
{
    SKIP_UNLESS_HOST_CAN_BE_NAMED();
    // A node in bootstrap mode has no etc/config: the commit still works.
    const std::string key = "unit-test-key-0123456789";
    ASSERT_EQ(serve(authed("@LL " + key)), "a");
    unlink((root + "/etc/config").c_str());
    // Writes etc/config.new directly, without an upload, since only the commit is under test. With
    // no current file to set aside, no etc/config.active may appear either.
    write_file("etc/config.new", config_for_this_host("first"));
    EXPECT_EQ(serve(authed("@LC " + key)), "a");
    EXPECT_EQ(read_file("etc/config"), config_for_this_host("first"));
    EXPECT_FALSE(exists("etc/config.active"));
}

TEST_F(qzm2_request_protocol, CommitWithoutCompleteNewFileMovesNothing)
{
    // Whatever keeps a commit from putting a new file in place, etc/config
    // stays where it is: a node without it boots into bootstrap mode.
    const std::string key = "unit-test-key-0123456789";
    const std::string current = read_file("etc/config");
    ASSERT_EQ(serve(authed("@LL " + key)), "a");
    // A commit that set the current file aside before looking for the new one would overwrite this
    // text. Checking it after each refusal shows that not even the first rename took place.
    write_file("etc/config.active", "previous\n");
    struct Case {
        const char *name;
        std::string upload;  // sent before the commit; empty: none
        std::string upload_reply;
        std::string commit_reply;
    } cases[] = {
        {"no upload", "", "", "d No such file or directory\n"},
        // 100 bytes announced, 5 sent, then the end of the connection.
        {"partial upload", authed("@LN " + key + " 100 ffff", "CLUST"),
         "d Error receiving " + root + "/etc/config.new: No data available\n", "d No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.upload.empty()) {
            EXPECT_EQ(serve(c.upload), c.upload_reply);
            EXPECT_FALSE(exists("etc/config.new"));
        }
        EXPECT_EQ(serve(authed("@LC " + key)), c.commit_reply);
        EXPECT_EQ(read_file("etc/config"), current);
        EXPECT_EQ(read_file("etc/config.active"), "previous\n");
    }
    // A directory in the new file's place is no configuration either.
    ASSERT_EQ(mkdir((root + "/etc/config.new").c_str(), 0700), 0);
    EXPECT_EQ(serve(authed("@LC " + key)), "d Invalid argument\n");
    EXPECT_EQ(read_file("etc/config"), current);
    rmdir((root + "/etc/config.new").c_str());
}

// The plain A serves etc/config to anyone. As soon as a path is given, an authentication line is
// required, even if the path is etc/config itself. The reply is "a", the modification time in
// seconds and then the bytes of the file; for an empty file it ends after the time.
TEST_F(qzm2_request_protocol, ConfigurationFileRequest)
{
    struct stat st;
    ASSERT_EQ(stat((root + "/etc/config").c_str(), &st), 0);
    const std::string head = "a\n" + std::to_string(st.st_mtime) + "\n";
    EXPECT_EQ(serve("A"), head + read_file("etc/config"));
    EXPECT_EQ(serve(authed("A etc/config")), head + read_file("etc/config"));
    std::string wrong = "A etc/config\nadmin " + std::string(40, '0') + "\n";
    EXPECT_EQ(serve(wrong), "e");
    write_file("etc/empty", "");
    ASSERT_EQ(stat((root + "/etc/empty").c_str(), &st), 0);
    EXPECT_EQ(serve(authed("A etc/empty")), "a\n" + std::to_string(st.st_mtime) + "\n");
    // Two links for two different refusals. etc/link is the last part of its path and gives "Too
    // many levels of symbolic links"; sub/dir stands in the middle and gives "Not a directory".
    // Neither is followed, wherever it leads.
    symlink("/etc/hostname", (root + "/etc/link").c_str());
    mkdir((root + "/sub").c_str(), 0755);
    symlink((root + "/etc").c_str(), (root + "/sub/dir").c_str());
    struct Case {
        std::string name, reply;
    } cases[] = {
        {"/etc/passwd", "l Leading '/' in config file path: /etc/passwd\n"},
        {"etc/../../x", "l \"..\" in config file path: etc/../../x\n"},
        {"../x", "l \"..\" in config file path: ../x\n"},
        {"etc/..", "l \"..\" in config file path: etc/..\n"},
        {"etc/ab", "d Can't open etc/ab: No such file or directory\n"},
        {"a", "d Can't open a: No such file or directory\n"},
        {"etc/link", "d Can't open etc/link: Too many levels of symbolic links\n"},
        {"sub/dir/passwd", "d Can't open sub/dir/passwd: Not a directory\n"},
        {"etc", "d Can't open etc: Is a directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serve(authed("A " + c.name)), c.reply);
    }
}

TEST_F(qzm2_request_protocol, InfoRecordForms)
{
    std::string reply = serve("C?CNWRFBPOIGHSTYLMAZ");
    ASSERT_EQ(reply.substr(0, 2), "a\n");
    auto C = with_letter(reply, 'C');
    ASSERT_EQ(C.size(), 1u);
    char crc[8];
    snprintf(crc, sizeof crc, "%x", config.config_file_crc);
    // The parts that change from run to run, such as times, are matched as digits only. The fixed
    // 2 and 3 after the name are the machines and services of the model, and the CRC is taken from
    // the loaded configuration.
    EXPECT_TRUE(std::regex_match(C[0], std::regex(std::string("C unit_cluster 2 3 ") + crc +
                                                  " -1 [0-9]+ [0-9]+ 2 [0-9]+ 0 - \"A cluster\"")))
        << C[0];
    EXPECT_EQ(with_letter(reply, 'N'), (std::vector<std::string>{"N node1 10.0.0.1 inet", "N node2 10.0.0.2 inet"}));
    EXPECT_EQ(with_letter(reply, 'W'), std::vector<std::string>{"W node1 node1 - 10.0.0.1 inet"});
    EXPECT_EQ(with_letter(reply, 'R'), std::vector<std::string>{"R 3.0.0 29-Jun-2026-10:27 \"3.0.0\" p \"3.0.0\""});
    EXPECT_EQ(with_letter(reply, 'O'), std::vector<std::string>{"O color=blue"});
    EXPECT_EQ(with_letter(reply, 'Y'), std::vector<std::string>{"Y 0 LANG \"C x\""});
    EXPECT_EQ(with_letter(reply, 'X'), std::vector<std::string>{"X Z"});
    EXPECT_EQ(with_letter(reply, 'P'),
              std::vector<std::string>{"P node1 0 eth1  inet 10.1.0.5 255.255.0.0  inet6 fe80::5 64"});
    EXPECT_EQ(with_letter(reply, 'M'), (std::vector<std::string>{"M R 0", "M S 1"}));
    // Nobody is up yet: nothing is runnable.
    EXPECT_EQ(with_letter(reply, 'B'), (std::vector<std::string>{"B 0 0", "B 1 0"}));
    auto I = with_letter(reply, 'I');
    // Two records for three services: remote has no instance on this node and is left out, though
    // the S and T records below do list it.
    ASSERT_EQ(I.size(), 2u);
    for (const std::string &l : I)
        EXPECT_EQ(tokens(l), 12u) << l;
    // G: net with a via address, disc (9 tokens), serial (6 tokens), net back.
    auto G = with_letter(reply, 'G');
    ASSERT_EQ(G.size(), 4u);
    // The model gives node2's address with port 1195 and the via address with port 1196. Only 1196
    // is printed; the via address then follows once more without its port.
    EXPECT_EQ(G[0], "G 0 net node1 node2 10.0.0.2 10.0.0.2 10.0.0.254:1196 10.0.0.254");
    EXPECT_EQ(G[1], "G 1 disc node1 node2 /dev/sdb:24,/dev/sdc:32 (450 8 32720)");
    EXPECT_EQ(tokens(G[1]), 9u);
    EXPECT_EQ(G[2], "G 2 serial node1 node2 /dev/ttyS0");
    // node2's NET line names only the machine, so the address is the one from node1's MACHINE
    // line. The three dashes stand for the via parts that it does not have.
    EXPECT_EQ(G[3], "G 3 net node2 node1 10.0.0.1 - - -");
    // H: the links into this node, never seen.
    EXPECT_EQ(with_letter(reply, 'H'), std::vector<std::string>{"H 3 Unavailable 0 0"});
    // S and T: 4 + 4n and 5 + 4n fields; escaped quoting of the description.
    auto S = with_letter(reply, 'S'), T = with_letter(reply, 'T');
    ASSERT_EQ(S.size(), 3u);
    ASSERT_EQ(T.size(), 3u);
    // Without the letter and with the quoted description as one field, two servers give 4 + 4 x 2
    // = 12 fields. Each server adds its name, device, init time-out and run time-out.
    EXPECT_EQ(S[0], "S 0 web 10.0.0.5 \"Web \\\\ front\" node1 eth0 30 20 node2 eth0 30 20");
    EXPECT_EQ(T[0], "T 0 web 10.0.0.5 255.255.255.0 \"Web \\\\ front\" node1 eth0 30 20 node2 eth0 30 20");
    EXPECT_EQ(T[1].substr(0, 20), "T 1 db 10.0.0.6 - \"d");
    // One server gives 5 + 4 = 9 fields. The model sets no time-outs for this service, and the
    // record shows 3 for both, the smallest value that a D request may set at this POLL_TIME.
    EXPECT_EQ(T[2], "T 2 remote 10.0.0.7 - \"elsewhere\" node2 eth0 3 3");
}

TEST_F(qzm2_request_protocol, ZHandshake)
{
    EXPECT_EQ(serve("Z QZMCP 2.2\n?"), "d");
    EXPECT_EQ(serve("Z QZMCP 2.1\r\n?"), "d");
    std::string reply = serve("Z QZMCP 2.2\r\n? C I q");
    auto lines = lines_of(reply);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "a");
    EXPECT_EQ(lines[1], "? CIN");
    EXPECT_EQ(lines[2].substr(0, 15), "C unit_cluster ");
    EXPECT_EQ(lines[3], "I 0 0 0 1 1 30 20");
    EXPECT_EQ(lines[4], "I 1 0 0 1 1 3 3");
    EXPECT_EQ(lines[5], "X q");
    // S includes its NUL.
    std::string s = serve("Z QZMCP 2.2\r\nS");
    EXPECT_EQ(s.back(), '\0');
    // Compared with the plain S listing, each node here has two more fields, the "1 1" after its
    // "0 0". The backslash in the description is not doubled.
    EXPECT_NE(s.find("0 web 10.0.0.5 \"Web \\ front\" 30 20 eth0 node1 0 0 1 1 node2 0 0 1 1\n"),
              std::string::npos)
        << s;
}

TEST_F(qzm2_request_protocol, Listings)
{
    // The NUL is added as a single char because a string literal would end at it. The comparison
    // therefore includes the terminator that the daemon sends as part of the reply.
    EXPECT_EQ(serve("P"), std::string("node1 10.0.0.1 inet\nnode2 10.0.0.2 inet\n") + '\0');
    EXPECT_EQ(serve("Q"), std::string("3 net node2 10.0.0.1 - - -\n") + '\0');
    auto N = lines_of(serve("N"));
    // One status line and four links. The links start at index 1, so N[3] is link number 2.
    ASSERT_EQ(N.size(), 5u);
    EXPECT_EQ(N[0], "a");
    EXPECT_EQ(N[3], "2 serial node1 node2 /dev/ttyS0");
    auto O = lines_of(serve("O"));
    ASSERT_EQ(O.size(), 4u);
    EXPECT_EQ(O[1], "0 web 10.0.0.5 \"Web \\ front\" node1 eth0 30 20 node2 eth0 30 20");
    std::string S = serve("S");
    auto lines = lines_of(S);
    // The host line, the C line, web, db and the NUL. The service remote is absent because it has
    // no instance on this node.
    ASSERT_EQ(lines.size(), 5u);  // the last holds the NUL
    EXPECT_EQ(lines[4], std::string(1, '\0'));
    EXPECT_EQ(lines[0].substr(0, 6), "node1 ");
    EXPECT_EQ(lines[1].substr(0, 2), "C ");
    EXPECT_EQ(tokens(lines[1]), 6u);
    EXPECT_EQ(lines[2], "0 web 10.0.0.5 \"Web \\ front\" 30 20 eth0 node1 0 0 node2 0 0");
    EXPECT_EQ(S.back(), '\0');
}

TEST_F(qzm2_request_protocol, StatusAndMessages)
{
    // Everything queued before the end of time is old.
    messages.delete_old_messages(0, std::numeric_limits<time_t>::max());
    // The queue numbers its messages onwards and does not start again for each test, so the
    // expected numbers are counted from this one: the two messages become first and first + 1.
    unsigned long first = messages.first_message_number();
    messages.enqueue("first message\n", 0);
    messages.enqueue("second message\n", 0);
    auto all = lines_of(serve("T"));
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[0], "H 3 Unavailable 0 0");
    EXPECT_EQ(all[1], "I web 0 0");
    // The M line carries the next free number and the count of messages sent. The length covers "M
    // ", the digits and " 2 ": if first is 1, that is the six characters "M 3 2 ".
    EXPECT_EQ(all[3].substr(0, 2 + std::to_string(first + 2).size() + 3),
              "M " + std::to_string(first + 2) + " 2 ");
    EXPECT_NE(all[4].find(" first message"), std::string::npos);
    auto later = lines_of(serve("T " + std::to_string(first + 1)));
    ASSERT_EQ(later.size(), 6u);
    EXPECT_NE(later[4].find(" second message"), std::string::npos);
    // A number beyond the last message is no error: the same reply comes with its message lines
    // left out, 7 - 2 = 5.
    EXPECT_EQ(lines_of(serve("T 999999")).size(), 5u);
}

// Replies longer than the buffer and requests whose data comes in several
// parts use the connection itself.
class qzm2_request_connection : public RequestFixture {
protected:
    // pair[0] goes to serve() as the daemon's end and pair[1] plays the client. Both ends belong
    // to the same thread, so whatever the client sends has to be queued before serve() is called.
    void SetUp() override
    {
        RequestFixture::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    }
    void TearDown() override
    {
        close(pair[0]);
        close(pair[1]);
        RequestFixture::TearDown();
    }
    // Everything the daemon side sent before the reply.
    std::string sent()
    {
        std::string text;
        char chunk[65536];
        ssize_t n;
        // The daemon's end is still open, so an ordinary recv would wait for ever once the queue
        // is empty. MSG_DONTWAIT makes it return -1 instead, which ends the loop.
        while ((n = recv(pair[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
            text.append(chunk, static_cast<size_t>(n));
        return text;
    }
    // If SetUp stops before the sockets exist, TearDown still runs. Closing -1 merely fails,
    // whereas zeros would close standard input.
    int pair[2] = {-1, -1};
};

TEST_F(qzm2_request_connection, LongFileIsStreamedWhole)
{
    int size = 1 << 20;
    // Nobody reads while serve() runs, so the socket must take the whole streamed part by itself.
    // With buffers that are too small for the 200000 bytes, the send would block and the test
    // would hang.
    ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    ASSERT_EQ(setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    std::string big;
    for (int i = 0; big.size() < 200000; ++i)
        big += "line " + std::to_string(i) + "\n";
    write_file("etc/big", big);
    struct stat st;
    ASSERT_EQ(stat((root + "/etc/big").c_str(), &st), 0);
    std::string last = serve(authed("A etc/big"), pair[0]);
    // serve() returns only the last part of the reply; the parts before it went through the
    // socket. Joined in this order they must give the file without a gap or a repeated piece.
    EXPECT_EQ(sent() + last, "a\n" + std::to_string(st.st_mtime) + "\n" + big);
}

TEST_F(qzm2_request_connection, NewFileInSeveralParts)
{
    const std::string key = "unit-test-key-0123456789";
    ASSERT_EQ(serve(authed("@LL " + key)), "a");
    std::string file(3000, 'x');
    // Line feeds at positions 0, 61, 122 and so on. The data begins with one straight after the
    // authentication line, so a receiver that skipped it or stopped at line ends would get the
    // size or the CRC wrong.
    for (size_t i = 0; i < file.size(); i += 61)
        file[i] = '\n';
    crc16 crc;
    char crc_text[8];
    snprintf(crc_text, sizeof crc_text, "%x", crc.block(file.data(), file.size()));
    std::string rest = file.substr(1000);
    // The remaining 2000 bytes wait in the socket before the request is handled. The message
    // itself carries the first 1000, so the daemon has to join the two to reach the announced
    // 3000.
    ASSERT_EQ(send(pair[1], rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
    EXPECT_EQ(serve(authed("@LN " + key + " 3000 " + crc_text, file.substr(0, 1000)), pair[0]),
              "a 3000 bytes written to " + root + "/etc/config.new\n");
    EXPECT_EQ(read_file("etc/config.new"), file);
    // The connection ends before the announced size: d, and no part left
    // for a commit to take.
    shutdown(pair[1], SHUT_WR);
    EXPECT_EQ(serve(authed("@LN " + key + " 3000 " + crc_text, file.substr(0, 1000)), pair[0]),
              "d Error receiving " + root + "/etc/config.new: No data available\n");
    // The first upload had left a complete etc/config.new. The broken one must take that away too,
    // or the commit that follows would put in place a file from an upload that a later one was
    // meant to replace.
    EXPECT_FALSE(exists("etc/config.new"));
    EXPECT_EQ(serve(authed("@LC " + key)), "d No such file or directory\n");
    EXPECT_NE(read_file("etc/config"), "<missing>");
}

TEST_F(qzm2_request_connection, EventsRequest)
{
    // The text returned is the end of the reply. What went out earlier is read from the socket
    // afterwards, and it shows that the '?' record is answered before the events begin.
    EXPECT_EQ(serve("R?", pair[0]), "Event process terminating\n");
    EXPECT_EQ(sent(), "a\n? ABCFGHILMNOPRSTWY\nEvents to follow\n");
}
