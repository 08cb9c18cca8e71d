// The check service's request heads and query values: what is a request,
// what is not, and which domain value a request carries.
#include "check_server.h"

#include <gtest/gtest.h>

#include <string>

using vnqtls::HeadStatus;
using vnqtls::RequestHead;

// Checks the check service's parsing and formatting functions on fixed strings, without sockets.
// Tables pair an input with the expected result, and each loop streams the input into its failure
// messages so that a broken row can be found. The head tests cover status, connection reuse, body
// length and where a head ends; the query tests cover which pair decides and what is written to
// the output string; the reply tests compare whole byte strings.
TEST(CheckServerHead, RequestsAndWhatTheyAllow)
{
    const struct {
        const char *text;
        HeadStatus status;
        // This field and the two after it are compared for complete heads only; in the other rows
        // they are fillers.
        const char *method;
        bool keep_alive;
        uint64_t body_length;
    } cases[] = {
        {"GET /?domain=a HTTP/1.1\r\nHost: x\r\n\r\n", HeadStatus::complete, "GET", true, 0},
        {"GET / HTTP/1.1\n\n", HeadStatus::complete, "GET", true, 0},
        {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", HeadStatus::complete, "GET", true, 0},
        {"GET / HTTP/1.0\r\n\r\n", HeadStatus::complete, "GET", false, 0},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", HeadStatus::complete, "GET", true, 0},
        {"GET / HTTP/1.1\r\nConnection: te, close\r\n\r\n", HeadStatus::complete, "GET", false, 0},
        {"POST / HTTP/1.1\r\n\r\n", HeadStatus::complete, "POST", true, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", HeadStatus::complete, "POST", true, 12},
        {"POST / HTTP/1.1\r\ncontent-length: 3\r\nContent-Length: 3\r\n\r\n", HeadStatus::complete, "POST", true, 3},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::complete, "POST", false, 0},
        {"TRACE / HTTP/1.1\r\n\r\n", HeadStatus::complete, "TRACE", true, 0},
        {"FOO / HTTP/1.1\r\n\r\n", HeadStatus::complete, "FOO", true, 0},
        {"POST / HTTP/1.1\r\nX-HTTP-Method-Override: GET\r\n\r\n", HeadStatus::complete, "POST", true, 0},
        {"GET / HTTP/1.1\r\nHost: x\r\n", HeadStatus::incomplete, "", false, 0},
        {"GET / HTT", HeadStatus::incomplete, "", false, 0},
        {"GET /  HTTP/1.1\r\n\r\n", HeadStatus::bad, "", false, 0},
        {"GET / HTTP/2.0\r\n\r\n", HeadStatus::bad, "", false, 0},
        {"GET /\r\n\r\n", HeadStatus::bad, "", false, 0},
        {"G(T / HTTP/1.1\r\n\r\n", HeadStatus::bad, "", false, 0},
        {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", HeadStatus::bad, "", false, 0},
        {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", HeadStatus::bad, "", false, 0},
        {"GET / HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", HeadStatus::bad, "", false, 0},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeadStatus::bad, "", false, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", HeadStatus::bad, "", false, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", HeadStatus::bad, "", false, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::bad, "", false, 0},
    };
    for (const auto &c : cases) {
        // A fresh head for each row, so no field can pass on a value left by the row before.
        RequestHead head;
        EXPECT_EQ(vnqtls::parse_head(c.text, head), c.status) << c.text;
        if (c.status != HeadStatus::complete)
            continue;
        EXPECT_EQ(head.method, c.method) << c.text;
        EXPECT_EQ(head.keep_alive, c.keep_alive) << c.text;
        EXPECT_EQ(head.body_length, c.body_length) << c.text;
        // Each complete row holds one head and nothing after it, so the head must span the whole
        // text. Leading blank lines count too: the row that starts with two of them expects 4 + 18
        // = 22 bytes. The row announcing 12 body bytes supplies none, so a head is complete before
        // its body arrives.
        EXPECT_EQ(head.head_length, std::string(c.text).size()) << c.text;
    }
}

TEST(CheckServerHead, HeadLengthStopsAtItsBlankLineAndLongHeadsAreBad)
{
    RequestHead head;
    std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
    // Stops the test on failure, since the checks below read fields that only a complete head
    // fills.
    ASSERT_EQ(vnqtls::parse_head(two, head), HeadStatus::complete);
    EXPECT_EQ(head.target, "/a");
    // Both requests have the same length, 19 bytes, so half of the 38 is exactly where the first
    // one ends.
    EXPECT_EQ(head.head_length, two.size() / 2);

    std::string trickled = "GET / HTTP/1.1\r\n";
    // Grows a head that never reaches its blank line: 16 bytes plus 11 for each header, ending at
    // 8200 after 744 of them. It has to be bad rather than incomplete, or a client could keep
    // adding headers without end.
    while (trickled.size() <= vnqtls::max_head_bytes)
        trickled += "X-Slow: 1\r\n";
    EXPECT_EQ(vnqtls::parse_head(trickled, head), HeadStatus::bad);
    // The limit also holds when not even the first line has ended, here at 8193 bytes.
    EXPECT_EQ(vnqtls::parse_head(std::string(vnqtls::max_head_bytes + 1, 'G'), head), HeadStatus::bad);
    // Well under the limit the same bytes may still grow into a request, so the answer is to wait
    // for more.
    EXPECT_EQ(vnqtls::parse_head(std::string(100, 'G'), head), HeadStatus::incomplete);
}

TEST(CheckServerQuery, TheFirstPairOfTheNameDecides)
{
    using vnqtls::QueryValue;
    const struct {
        const char *target;
        QueryValue found;
        // For an undecodable row this is the raw text, escapes included; for an absent one it is
        // empty.
        const char *value;
    } cases[] = {
        {"/?domain=node1", QueryValue::decoded, "node1"},
        {"/any/path?x=1&domain=Node1&domain=other", QueryValue::decoded, "Node1"},
        {"/?domain=&domain=node1", QueryValue::decoded, ""},
        {"/?domain", QueryValue::decoded, ""},
        {"/", QueryValue::absent, ""},
        {"/?domain=a%2Eb+c", QueryValue::decoded, "a.b c"},
        {"/?dom%61in=x", QueryValue::decoded, "x"},
        // A first value that cannot be decoded is not passed over for a
        // later one: it decides, as sent.
        {"/?domain=%zz&domain=second", QueryValue::undecodable, "%zz"},
        {"/?domain=%4", QueryValue::undecodable, "%4"},
        {"/?domain=a;b&domain=c", QueryValue::undecodable, "a;b"},
        {"/?domain=evil;x&domain=tls1", QueryValue::undecodable, "evil;x"},
        // A name that cannot be decoded, or is another name, is no domain pair.
        {"/?dom%zzain=x&domain=y", QueryValue::decoded, "y"},
        {"/?x;domain=a&domain=y", QueryValue::decoded, "y"},
        {"/?domain=x#fragment", QueryValue::decoded, "x"},
        {"/?domains=x", QueryValue::absent, ""},
        {"http://127.0.0.1:8331/?domain=abs", QueryValue::decoded, "abs"},
        {"/?domain=%0aforged", QueryValue::decoded, "\nforged"},
    };
    for (const auto &c : cases) {
        // The preset shows that the output is overwritten in every outcome: a row expecting an
        // empty value would fail if "stale" were left in place.
        std::string value = "stale";
        EXPECT_EQ(vnqtls::query_value(c.target, "domain", &value), c.found) << c.target;
        EXPECT_EQ(value, c.value) << c.target;
    }
}

TEST(CheckServerReply, BytesOfTheThreeAnswers)
{
    EXPECT_EQ(vnqtls::format_reply({200, "OK"}, false),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nOK");
    // An empty body drops Content-Type but keeps Content-Length: 0, which tells a client on a kept
    // connection that the reply is over.
    EXPECT_EQ(vnqtls::format_reply({404, ""}, true), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // The body is the text that answer() in vnqtls.cpp builds: 24 bytes of prefix plus the
    // one-byte value make the 25 announced.
    EXPECT_EQ(vnqtls::format_reply({404, "Dommain is not allowed: x"}, false),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 25\r\n\r\n"
              "Dommain is not allowed: x");
}
