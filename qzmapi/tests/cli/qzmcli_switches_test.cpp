// qzmcli's switch parser and help texts, driven in-process.
#include "cli/cli.h"

#include "qzmapi/cache.h"
#include "qzmapi/debug.h"
#include "qzmapi/net.h"

#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <vector>

using namespace qzm5;

namespace {

// A writable argv, as the kernel gives one to main().
struct Argv {
    // Callers list only the words after the program name. "qzmcli" is put in front as argv[0], so
    // the first listed word has index 1.
    explicit Argv(std::vector<std::string> words)
    {
        words.insert(words.begin(), "qzmcli");
        for (auto &w : words) {
            storage.emplace_back(w.begin(), w.end());
            storage.back().push_back('\0');
        }
        // Pointers are collected in a second pass, once all words are in storage, so that they
        // refer to the final buffers.
        for (auto &s : storage)
            pointers.push_back(s.data());
        // The closing null mirrors argv[argc] in main(). argc() subtracts it again, so three words
        // plus the program name give an argc of 4.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(pointers.size()) - 1; }
    char **argv() { return pointers.data(); }
    // Reads the storage as it stands now, including whatever the parser has overwritten. The
    // terminating NULs are kept, so a search cannot match across two neighbouring words.
    std::string joined() const
    {
        std::string all;
        for (const auto &s : storage)
            all.append(s.begin(), s.end());
        return all;
    }
    std::vector<std::vector<char>> storage;
    // These point into the buffers owned by storage. A copied Argv would still point into the
    // original's buffers, so pass it by reference.
    std::vector<char *> pointers;
};

// Runs handleFlags with both streams captured.
struct Parsed {
    int rc;
    std::string out, err;
};

// Swaps the buffers of std::cout and std::cerr for local ones, runs the parser and returns its
// result with both texts. Colour is off during the run, so tests can compare plain strings, and is
// then set to true whatever it was before. Debug::cliMode stays true afterwards.
Parsed parse(CLI &cli, Argv &a)
{
    std::ostringstream out, err;
    std::streambuf *o = std::cout.rdbuf(out.rdbuf());
    std::streambuf *e = std::cerr.rdbuf(err.rdbuf());
    Debug::cliMode = true;
    Debug::useColour = false;
    int rc = cli.handleFlags(a.argc(), a.argv());
    // The original buffers must be back before out and err are destroyed, or the global streams
    // would keep pointers to dead buffers.
    std::cout.rdbuf(o);
    std::cerr.rdbuf(e);
    Debug::useColour = true;
    return {rc, out.str(), err.str()};
}

struct SwitchCase {
    std::vector<std::string> words;
    int rc;
    std::string hostIP, initIP;
    int cmdOffset; // argv index of the command word
};

TEST(qzmcliSwitches, HostsAndCommandWord)
{
    // The offset shows how many words the switches used up: "-h=node1" is one word, so the command
    // is at 2, while "-h" "node1" is two and puts it at 3. -L beats -h in either order but leaves
    // -c alone. After "--" the next word is the command even if it looks like a switch. With "-v"
    // alone the offset is 2, which equals argc: there is no command word.
    const SwitchCase cases[] = {
        {{"-h=node1", "status"}, 0, "node1", "127.0.0.1", 2},
        {{"-h", "node1", "status"}, 0, "node1", "127.0.0.1", 3},
        {{"-h", "=", "status"}, 0, "=", "127.0.0.1", 3},
        {{"-L", "-h", "node1", "status"}, 0, "127.0.0.1", "127.0.0.1", 4},
        {{"-h", "node1", "-L", "status"}, 0, "127.0.0.1", "127.0.0.1", 4},
        {{"-c", "node2", "nodes"}, 0, "", "node2", 3},
        {{"-L", "-c", "node2", "nodes"}, 0, "127.0.0.1", "node2", 4},
        // Parsing stops at the command word: what follows is the command's.
        {{"status", "-v"}, 0, "", "127.0.0.1", 1},
        {{"-v", "stop", "-h", "x"}, 0, "", "127.0.0.1", 2},
        {{"--", "-v"}, 0, "", "127.0.0.1", 2},
        {{"-v"}, 0, "", "127.0.0.1", 2},
    };
    for (const auto &c : cases) {
        CLI cli;
        Argv a(c.words);
        Parsed p = parse(cli, a);
        // Taken after the parse, so the label shows argv as the parser left it.
        std::string label = a.joined();
        EXPECT_EQ(p.rc, c.rc) << label;
        EXPECT_EQ(cli._hostIP, c.hostIP) << label;
        EXPECT_EQ(cli._initIP, c.initIP) << label;
        EXPECT_EQ(cli.commandIndex(), c.cmdOffset) << label;
    }
    CLI cli;
    Argv a({"-L", "-h", "node1", "status"});
    EXPECT_EQ(parse(cli, a).out, "Local only mode detected - Ignoring -h flag\n");
    Argv b({"status", "-v"});
    parse(cli, b);
    EXPECT_FALSE(cli.verboseFlag);
}

TEST(qzmcliSwitches, ValuesAndFlags)
{
    CLI cli;
    // The final "x" is the command word that ends parsing; the "0" before it is the value of -i.
    Argv a({"-v", "-q", "-n", "-S", "-a", "7", "-s", "svc", "-F", "vip", "-l", "note", "-u", "bob", "-i", "0", "x"});
    ASSERT_EQ(parse(cli, a).rc, 0);
    EXPECT_TRUE(cli.verboseFlag && cli.silentFlag && cli.ipFlag && cli.stickyFlag);
    EXPECT_EQ(cli.attemptCount, 7);
    EXPECT_EQ(cli._targetSvc, "svc");
    EXPECT_EQ(cli._floatName, "vip");
    EXPECT_EQ(cli._logMsg, "note");
    EXPECT_EQ(cli._authUser, "bob");
    EXPECT_FALSE(cli.interactiveFlag);

    // A second run starts again from the defaults.
    Argv b({"x"});
    ASSERT_EQ(parse(cli, b).rc, 0);
    EXPECT_FALSE(cli.verboseFlag || cli.silentFlag || cli.ipFlag || cli.stickyFlag);
    EXPECT_TRUE(cli.interactiveFlag);
    EXPECT_EQ(cli.attemptCount, 20);
    EXPECT_EQ(cli._targetSvc, "");

    const struct {
        const char *value;
        bool interactive;
    } interactive[] = {{"0", false}, {"1", true}, {"2", true}, {"x", true}, {"=0", false}};
    // Only a zero turns interaction off; other values, numeric or not, leave it on. "=0" counts as
    // zero because one leading equals sign is dropped first.
    for (const auto &c : interactive) {
        Argv i({"-i", c.value, "x"});
        parse(cli, i);
        EXPECT_EQ(cli.interactiveFlag, c.interactive) << c.value;
    }
    // A value that is not a number yields -1, not the default of 20.
    Argv bad({"-a", "many", "move"});
    parse(cli, bad);
    EXPECT_EQ(cli.attemptCount, -1);
}

TEST(qzmcliSwitches, TimeoutAndAddressFamily)
{
    const struct {
        // A negative seconds or family means that the row does not check that setting. Fractions
        // are cut off (2.9 gives 2) and reading stops at the first character that is not part of a
        // decimal number, so "0x5" gives 0. Of "000000059" the first eight characters are
        // "00000005", hence 5.
        std::vector<std::string> words;
        int rc, seconds, family;
        std::string err;
    } cases[] = {
        {{"-T", "2.9", "x"}, 0, 2, AF_INET, ""},
        {{"-T", "0", "x"}, 0, 0, AF_INET, ""},
        {{"-T", "12abc", "x"}, 0, 12, AF_INET, ""},
        {{"-T", "abc", "x"}, 11, -1, AF_INET, "Error: error reading timeout\n"},
        {{"-T", "inf", "x"}, 11, -1, AF_INET, "Error: error reading timeout\n"},
        {{"-T", "nan", "x"}, 11, -1, AF_INET, "Error: error reading timeout\n"},
        {{"-T", "0x5", "x"}, 0, 0, AF_INET, ""},
        {{"-T", "1e99", "x"}, 0, 3600, AF_INET, ""},           // at most an hour
        {{"-T", "3601", "x"}, 0, 3600, AF_INET, ""},
        {{"-T", "3600", "x"}, 0, 3600, AF_INET, ""},
        {{"-T", "123456789", "x"}, 0, 3600, AF_INET, ""},
        {{"-T", "000000059", "x"}, 0, 5, AF_INET, ""},         // eight characters are read
        {{"-T", "-1", "x"}, 11, 3, AF_INET, "Error: error reading timeout\n"},  // a negative wait never ends
        {{"-T", "-0.5", "x"}, 11, 3, AF_INET, "Error: error reading timeout\n"},
        {{"-T", "-1e99", "x"}, 11, 3, AF_INET, "Error: error reading timeout\n"},
        {{"-A", "6", "x"}, 0, 3, AF_INET6, ""},
        {{"-A", "0", "x"}, 0, 3, AF_UNSPEC, ""},
        {{"-A", "4", "x"}, 0, 3, AF_INET, ""},
        {{"-A", "5", "x"}, 5, 3, -1, "Error: invalid IP address preference entered\n"},
        {{"x"}, 0, 3, AF_INET, ""},
    };
    for (const auto &c : cases) {
        CLI cli;
        // qzmNet is shared by all cases, so each starts from known values. A result of 3 shows
        // that the timeout was left alone, as for the rejected negative values. The odd family -7
        // proves that the parser itself sets AF_INET, even when no -A is given.
        qzmNet.setTimeout(3);
        qzmNet.pref_AF = -7;
        Argv a(c.words);
        Parsed p = parse(cli, a);
        EXPECT_EQ(p.rc, c.rc) << a.joined();
        EXPECT_EQ(p.err, c.err) << a.joined();
        if (c.seconds >= 0) {
            EXPECT_EQ(qzmNet.timeoutSec, c.seconds) << a.joined();
        }
        if (c.family >= 0) {
            EXPECT_EQ(qzmNet.pref_AF, c.family) << a.joined();
        }
    }
    // Later tests in the same process see this global too.
    qzmNet.setTimeout(3);
}

TEST(qzmcliSwitches, DebugLevel)
{
    CLI cli;
    // The debug level outlives the CLI object, so it is saved here and restored at the end.
    int before = Debug::getDebugLevel();
    Argv a({"-d", "2", "x"});
    EXPECT_EQ(parse(cli, a).out, "debug level set to 2\n");
    Argv b({"-d", "9", "x"});
    Parsed p = parse(cli, b);
    // The rejected 9 leaves the level at 2, and the level in force is still reported on standard
    // output.
    EXPECT_EQ(p.out, "debug level set to 2\n");
    // The API log opens at its first line: where the log folder is missing
    // (a build machine), that line may be preceded by the one warning.
    std::string err = p.err;
    // rfind with position 0 tests for a prefix. The erase then drops the text up to and including
    // the first newline, leaving only the parser's own message.
    if (err.rfind("warning: Failed to open ", 0) == 0)
        err.erase(0, err.find('\n') + 1);
    EXPECT_EQ(err, "Error: Failed to set debug level - 9 is not a valid level\n");
    qzmDebug.setDebugLevel(static_cast<unsigned>(before));
}

// The password leaves argv (and so the process list) as soon as it is read,
// however it was written.
TEST(qzmcliSwitches, PasswordIsWipedFromArgv)
{
    // Covers the password as a separate word, attached to its switch, behind another switch in the
    // same word, after an equals sign, and between other switches.
    const std::vector<std::vector<std::string>> forms = {
        {"-p", "s3cret", "status"},
        {"-ps3cret", "status"},
        {"-vps3cret", "status"},
        {"-p=s3cret", "status"},
        {"-u", "bob", "-p", "s3cret", "-v", "status"},
    };
    for (const auto &words : forms) {
        CLI cli;
        Argv a(words);
        ASSERT_EQ(parse(cli, a).rc, 0);
        EXPECT_EQ(cli._authPass, "s3cret") << words[0];
        EXPECT_EQ(a.joined().find("s3cret"), std::string::npos) << words[0];
        // Overwriting just the first or last character would already defeat the search for the
        // whole word. Looking for the middle part catches such a partial wipe.
        EXPECT_EQ(a.joined().find("3cre"), std::string::npos) << words[0];
        // The wipe must stay within the password: the command word has to remain intact and at the
        // index the parser reports.
        EXPECT_STREQ(a.argv()[cli.commandIndex()], "status") << words[0];
    }
}

TEST(qzmcliSwitches, BadSwitchesShowTheHelpList)
{
    // The last form is a known switch with its value missing. It gives 16 and the help list,
    // unlike an unreadable value for -T, which gives 11.
    for (const auto &words : std::vector<std::vector<std::string>>{{"-f", "x"}, {"-x", "status"}, {"-T"}}) {
        CLI cli;
        Argv a(words);
        Parsed p = parse(cli, a);
        EXPECT_EQ(p.rc, 16) << words[0];
        EXPECT_EQ(p.out.rfind("qzmcli: [switches] [command] [<parameters>]\n\ncommands:\n", 0), 0u) << words[0];
        EXPECT_NE(p.out.find("\nswitches:\n\t-a = specify maximum attempts for service move operations\n"),
                  std::string::npos);
    }
}

TEST(qzmcliSwitches, SwitchesThatEndTheRun)
{
    CLI cli;
    Argv e({"-E", "-x"});
    Parsed p = parse(cli, e);
    EXPECT_EQ(p.rc, 9);
    std::istringstream lines(p.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Error codes list:");
    int count = 0;
    // The title line has been consumed, so count starts at 0 and the codes must follow without
    // gaps: the first line begins with a tab, 0, a tab and ":= ". A final count of 90 means codes
    // 0 to 89.
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.rfind("\t" + std::to_string(count) + "\t:= ", 0), 0u) << line;
        count++;
    }
    EXPECT_EQ(count, 90);
    EXPECT_EQ(p.err, ""); // -x after -E is never parsed

    Argv h({"-H", "status"});
    p = parse(cli, h);
    // As with -E, 9 is the result when the requested text was printed and no command is to run.
    EXPECT_EQ(p.rc, 9);
    // The help for one word also lists its other spelling, here "stat".
    EXPECT_EQ(p.out, " status [host]\n\n\tstatus          show a status summary for a cluster\n"
                     "\tstat            show a status summary for a cluster\n");

    Argv m({"-H", "quickmove"});
    EXPECT_EQ(parse(cli, m).out, " quickmove [service] [target host]\n quickmove [source host] [service] [target host]\n"
                                 "\n\tquickmove       move service to another server using quickstart\n");

    Argv s({"-H", "auto"});
    EXPECT_EQ(parse(cli, s).out,
              " cmd:= start | stop | auto | manual | block | unblock | bounce | pass |  restart | repaired\n\n"
              " cmd\n cmd [service]\n cmd [host] [service]\n\n"
              "\tautomatic       set mode to automatic\n\tauto            set mode to automatic\n");

    // An unknown word is a failed request: it ends the run with 15.
    for (const char *word : {"isblocked", "findclusters", "Status"}) {
        Argv u({"-H", word});
        p = parse(cli, u);
        // "Status" fails although "status" is known, so the lookup is case sensitive.
        EXPECT_EQ(p.rc, 15) << word;
        EXPECT_EQ(p.err, std::string("Error: cannot find command '") + word + "'\n");
        EXPECT_EQ(p.out, "");
    }

    Argv all({"-H", "all"});
    p = parse(cli, all);
    EXPECT_EQ(p.rc, 9);
    size_t separators = 0;
    // The pattern ends in a blank line, so matches cannot overlap and stepping on by one character
    // counts each separator once. The section headings are rows too: the first one is followed by
    // its own separator.
    for (size_t at = p.out.find("=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\n\n"); at != std::string::npos;
         at = p.out.find("=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\n\n", at + 1))
        separators++;
    EXPECT_EQ(separators, static_cast<size_t>(help_COUNT));
    EXPECT_EQ(p.out.rfind("\n\t[INFO COMMANDS]\n\n\n\n=-=", 0), 0u);
    EXPECT_NE(p.out.find("\thalt            halts the service - TAKE CARE WHEN USING THIS COMMAND\n\n"
                         " halt\n halt [service]\n halt [host] [service]\n\n=-="),
              std::string::npos);
}

TEST(qzmcliSwitches, HelpRowsOutsideTheTablesPrintNothing)
{
    CLI cli;
    std::ostringstream out;
    std::streambuf *o = std::cout.rdbuf(out.rdbuf());
    // -1 and the COUNT values lie just outside the valid indexes on either side. break_INFO is
    // passed to the syntax printer alone, which must print nothing for it.
    cli.printCmdHelp(-1);
    cli.printCmdHelp(help_COUNT);
    cli.printCmdSyntax(break_INFO);
    cli.printCmdSyntax(help_COUNT);
    cli.printSwitchesHelp(swi_COUNT);
    cli.printSwitchesHelp(-1);
    std::cout.rdbuf(o);
    EXPECT_EQ(out.str(), "");
    // One leading equals sign is dropped, but only if something follows it. That is why "-h" "="
    // gives the host "=", while "-p=s3cret" gives the bare password. The arguments are string
    // literals, so processFlag must not write to them.
    EXPECT_STREQ(cli.processFlag(const_cast<char *>("=")), "=");
    EXPECT_STREQ(cli.processFlag(const_cast<char *>("==x")), "=x");
}

TEST(qzmcliSwitches, ModeAndBlockTexts)
{
    CLI cli;
    // One set of values serves both lookups: 2 is a valid mode but not a block state, and -1 and 3
    // are out of range for both.
    const struct {
        int value;
        const char *mode, *block;
    } cases[] = {{0, "manual", "blocked"}, {1, "automatic", "unblocked"}, {2, "quickstart", "unknown"},
                 {-1, "unknown", "unknown"}, {3, "unknown", "unknown"}};
    for (const auto &c : cases) {
        EXPECT_EQ(cli.getPriorityString(c.value), c.mode);
        EXPECT_EQ(cli.getUnblockedString(c.value), c.block);
    }
}

} // namespace
