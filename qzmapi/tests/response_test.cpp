// Reply letters and service state names.
#include "qzmapi/response.h"

#include <gtest/gtest.h>

using namespace qzm5;

// Each row goes through both getQZMResponseStatus and getQZMResponseMsg, so the code and the text
// of a letter cannot drift apart unnoticed. Rows with text after the letter, such as d, m and p,
// show that only the letter decides.
TEST(qzmapiReplyLetters, CodeAndTextOfEachLetter)
{
    // Letters p, u and w get the same 19 as a reply too short to hold a letter. A null pointer
    // also gives 19, but its text is "Error", so callers can tell the two apart only by the text.
    struct {
        const char *reply;
        int code;
        const char *text;
    } cases[] = {
        {"\na", 0, "Command OK"},
        {"\nb", 20, "Already doing what you are asking"},
        {"\nc", 21, "Not running: Service to be killed/restarted"},
        {"\nd Unknown request\n", 22, "Something failed (bad password etc.)"},
        {"\ne", 23, "Password Match Failed"},
        {"\ng", 24, "Unknown Service: Can't set action"},
        {"\ni", 30, "System shutting down"},
        {"\nj", 25, "Not Broken: Can't Repair"},
        {"\nk", 26, "Another request in progress, try poll time later"},
        {"\nl", 27, "Bad or missing args in request"},
        {"\nm qzmapi/x!u@h\n", 28, "Failed: You don't own this nodes keylock"},
        {"\nn", 29, "Data Follows"},
        {"\np@LL locked", 19, "Failure: Request Unknown"},
        {"\nu Unknown @ request\n", 19, "Failure: Request Unknown"},
        {"\nw", 19, "Failure: Request Unknown"},
        // The letter is at index 1, never at index 0.
        {"a", 19, "Failure: Request Unknown"},
        {"\n", 19, "Failure: Request Unknown"},
        {"", 19, "Failure: Request Unknown"},
        {nullptr, 19, "Error"},
    };
    for (const auto &c : cases) {
        // The fallback label keeps a null reply out of the failure message's stream.
        EXPECT_EQ(qzmResponse.getQZMResponseStatus(c.reply), c.code) << (c.reply ? c.reply : "(null)");
        EXPECT_EQ(qzmResponse.getQZMResponseMsg(c.reply), c.text) << (c.reply ? c.reply : "(null)");
    }
}

TEST(qzmapiServiceStates, NamesOfNumbers)
{
    // A sample, not the full list: it takes both sides of the range. 15 is the sentinel's own
    // text, while 16 and -1 lie outside and share one failure text.
    struct {
        int n;
        const char *name;
    } cases[] = {{0, "Error"},        {1, "stopped"},   {3, "running"},
                 {12, "lost"},        {14, "broken_site_safe"},
                 {15, "Sentinel: Number of defined service states"},
                 {16, "Failure: State Unknown"}, {-1, "Failure: State Unknown"}};
    for (const auto &c : cases)
        EXPECT_EQ(qzmResponse.getQZMServiceState(c.n), c.name) << c.n;
}
