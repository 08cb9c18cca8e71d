// Token classification: longest match, then the language's tie order.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config_grammar.hpp"
#include "config_parse_internal.h"

namespace {

// "KIND:text" for each token of `input` ("EOL" and punctuation bare).
std::vector<std::string> tokens(const std::string &input)
{
    // The stream reads the string's own buffer by explicit length, so a NUL byte inside the input
    // reaches the scanner instead of ending it. Mode "r" never writes, which is what makes
    // dropping the const acceptable.
    FILE *stream = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
    EXPECT_NE(stream, nullptr);
    config_scan_begin(stream);
    std::vector<std::string> result;
    // A kind of 0 marks the end of the input. Each token's text is copied into the result before
    // the next config_yylex call, so the list doesn't depend on how long config_yylval.text stays
    // valid.
    for (int kind; (kind = config_yylex()) != 0;) {
        switch (kind) {
        case S_EOL: result.push_back("EOL"); break;
        case S_INT: result.push_back("INT:" + std::to_string(config_yylval.number)); break;
        case S_NAME: result.push_back(std::string("NAME:") + config_yylval.text); break;
        case S_DNAME: result.push_back(std::string("DNAME:") + config_yylval.text); break;
        case S_MNAME: result.push_back(std::string("MNAME:") + config_yylval.text); break;
        case S_STRING: result.push_back(std::string("STRING:") + config_yylval.text); break;
        case S_ADDR: result.push_back(std::string("ADDR:") + config_yylval.text); break;
        case S_ADDR6: result.push_back(std::string("ADDR6:") + config_yylval.text); break;
        case S_BADCHAR: result.push_back("BADCHAR"); break;
        case POLL_TIME: result.push_back("POLL_TIME"); break;
        case INET6: result.push_back("INET6"); break;
        case NET: result.push_back("NET"); break;
        case DISC: result.push_back("DISC"); break;
        case EOR: result.push_back("EOR"); break;
        case RUN_MONITOR: result.push_back("RUN_MONITOR"); break;
        case NORLITH_NOTIFY: result.push_back("NORLITH_NOTIFY"); break;
        default:
            // Punctuation comes back as its own character code, so '(' gives "(". Named tokens lie
            // above that range, and a keyword without a case above is reported only as "KEYWORD";
            // add a case before testing another one by name.
            if (kind < 256)
                result.push_back(std::string(1, static_cast<char>(kind)));
            else
                result.push_back("KEYWORD");
        }
    }
    // The scan is ended before its stream is closed, so the scanner is never left reading from a
    // closed FILE.
    config_scan_end();
    fclose(stream);
    return result;
}

using list = std::vector<std::string>;

TEST(config_scanner, TokenExamples)
{
    // The input is a std::string rather than a C string because one case carries an embedded NUL
    // and needs its length kept.
    struct token_case {
        std::string input;
        list expected;
    };
    const std::vector<token_case> cases = {
        {"POLL_TIME", {"POLL_TIME"}},
        {"POLL_TIMES poll_time", {"NAME:POLL_TIMES", "NAME:poll_time"}},
        {"NET_5 NET_4 NET", {"NAME:NET_5", "NET", "NET"}},
        {"inet6 INET6 Inet6", {"INET6", "INET6", "NAME:Inet6"}},
        {"DISK XOR MONITOR EVENT_NOTIFY", {"DISC", "EOR", "RUN_MONITOR", "NORLITH_NOTIFY"}},
        {"1.2.3.4 299.1.1.1 300.1.1.1", {"ADDR:1.2.3.4", "ADDR:299.1.1.1", "STRING:300.1.1.1"}},
        {"10.0.0.1/24 /24 /dev/rdsk/c1t0d0s0", {"STRING:10.0.0.1/24", "STRING:/24", "STRING:/dev/rdsk/c1t0d0s0"}},
        {"/ 24", {"/", "INT:24"}},
        {"10.0.0.1:80", {"ADDR:10.0.0.1", ":", "INT:80"}},
        {"fe80::1%e1000g0", {"ADDR6:fe80::1", "MNAME:e1000g0"}},
        {"::ffff:10.0.0.1 1:2:3:4:5:6:7:8 ::", {"ADDR6:::ffff:10.0.0.1", "ADDR6:1:2:3:4:5:6:7:8", "ADDR6:::"}},
        {"- --5 -5", {"STRING:-", "STRING:--5", "INT:-5"}},
        {"0x1F 31 0X1f 0x", {"INT:31", "INT:31", "INT:31", "STRING:0x"}},
        {"node1.example.com a_b-c %1st %a,b", {"DNAME:node1.example.com", "NAME:a_b-c", "MNAME:1st", "MNAME:a,b"}},
        {"a#b #comment\nx", {"STRING:a#b", "EOL", "NAME:x"}},
        {"# only a comment\n\n", {"EOL", "EOL"}},
        {"#no line feed", {"STRING:#no", "NAME:line", "NAME:feed"}},
        {"\"two words\" (a,b)=c", {"STRING:two words", "(", "NAME:a", ",", "NAME:b", ")", "=", "NAME:c"}},
        // An unterminated quote takes the line end into its text.
        {"\"open\nnext", {"STRING:open\n", "NAME:next"}},
        {"\"open", {"BADCHAR", "NAME:open"}},
        {std::string("a\0b c", 5), {"STRING:a", "NAME:c"}},
    };
    for (const token_case &c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(tokens(c.input), c.expected);
    }
}

TEST(config_scanner, LineFeedsCountLines)
{
    // The counter is a global that scanning advances, so it is set to a known start. The input
    // holds four line feeds; those after a, the comment and y take it from 1 to 4.
    line_number = 1;
    tokens("a\n# c\n\"x\ny\n");
    // The unterminated quote's line feed is not counted.
    EXPECT_EQ(line_number, 4);
}

}  // namespace
