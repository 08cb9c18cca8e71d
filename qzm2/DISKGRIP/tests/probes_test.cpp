// SCSI probes, the serial-number page and the firmware lists.
#include "diskgrip_fixture.h"

#include "diskgrip.h"
#include "diskgrip_probe.h"
#include "uscsi_inquiry80.h"

#include <fcntl.h>

#include <cstring>

namespace {

// Checks the text and reply parsers on buffers in memory, and the tool's probes and firmware lists
// by running it against simulated discs. For the latter, disc() takes the drive's identity and
// faults as text, run() gives back exit status and output, and state_of() shows what the run left
// on the disc. Expected list messages depend on the files written under the node's own etc
// directory before the run.
TEST(DiskgripFirmwareLines, SplitIntoVendorProductRevision)
{
    // Repeated and leading colons act as one separator, so "::STEC:ZeusRAM:C018:trailing:words"
    // yields its first three words and drops the rest. A line with fewer than three fields, or one
    // that starts with #, makes no entry.
    const struct {
        const char *line;
        const char *vendor, *product, *revision;  // nullptr: skipped
    } cases[] = {
        {"STEC:ZeusRAM:C018", "STEC", "ZeusRAM", "C018"},
        {"STEC::ZeusRAM:C018", "STEC", "ZeusRAM", "C018"},
        {"::STEC:ZeusRAM:C018:trailing:words", "STEC", "ZeusRAM", "C018"},
        {"SEAGATE:*:*", "SEAGATE", "*", "*"},
        {"STEC:ZeusRAM", nullptr, nullptr, nullptr},
        {"STEC", nullptr, nullptr, nullptr},
        {":::", nullptr, nullptr, nullptr},
        {"# STEC:ZeusRAM:C018", nullptr, nullptr, nullptr},
        {"", nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        char buffer[200];
        // The parser takes a plain char pointer, so it gets a writable copy rather than the string
        // literal.
        snprintf(buffer, sizeof buffer, "%s", c.line);
        char *vendor = nullptr, *product = nullptr, *revision = nullptr;
        int made = diskgrip_parse_firmware_line(buffer, 1, &vendor, &product, &revision);
        EXPECT_EQ(made, c.vendor != nullptr) << c.line;
        if (made && c.vendor) {
            EXPECT_STREQ(vendor, c.vendor) << c.line;
            EXPECT_STREQ(product, c.product) << c.line;
            EXPECT_STREQ(revision, c.revision) << c.line;
        }
    }
}

// STEC gains four blanks to fill 8 columns, and the 24-character product name keeps its first 16.
// The caller owns both strings and frees them.
TEST(DiskgripFirmwareLines, FieldsArePaddedOrCutToTheirWidth)
{
    char *v = diskgrip_firmware_strdup("STEC", 8);
    char *p = diskgrip_firmware_strdup("A-VERY-LONG-PRODUCT-NAME", 16);
    EXPECT_STREQ(v, "STEC    ");
    EXPECT_STREQ(p, "A-VERY-LONG-PROD");
    free(v);
    free(p);
}

class DiskgripLists : public DiskgripTest {};

TEST_F(DiskgripLists, LoadedFromEveryFileInOrderAndShown)
{
    write(root + "/etc-A/.SCSI_reserve_blacklist", "# system\nHITACHI:HUS:A1\n");
    write(root + "/etc-A/.PGR3_blacklist", "STEC:ZeusRAM:C018\nBROKEN:LINE\n\nLAST:NO:NEWLINE");
    // The first line is 254 characters long and is reported as too long at character 199, so just
    // the TOX entry loads.
    write(root + "/etc-A/.PGR3_toxic", std::string(250, 'X') + ":P:R\nTOX:IC:1\n");
    tool_run r = run("A", {"-q", "-F"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "System supplied blacklist table (failfast) loaded 0 in-built and 1 from"));
    EXPECT_TRUE(contains(r.out, "Failfast blacklist loaded 0 in-built and 2 from")) << "-q never silences these";
    EXPECT_TRUE(contains(r.out, "Missing revision after product in firmware table line 2"));
    EXPECT_TRUE(contains(r.out, "Warning - ridiculously long line in blacklist file"));
    EXPECT_TRUE(contains(r.out, "line 1, character 199"));
    EXPECT_TRUE(contains(r.out, "PGR3 blacklist loaded 0 in-built and 1 from"));
    // Offsets in the output show the order of the entries: the one from the system file must be
    // listed ahead of those from the blacklist.
    size_t hitachi = r.out.find("[HITACHI ]"), stec = r.out.find("[STEC    ] [ZeusRAM         ] [C018]"),
           last = r.out.find("[LAST    ] [NO              ] [NEWL]");
    EXPECT_NE(hitachi, std::string::npos);
    EXPECT_LT(hitachi, stec);
    EXPECT_LT(stec, last);
    EXPECT_TRUE(contains(r.out, "[TOX     ] [IC              ] [1   ] - from '" + root + "/etc-A/.PGR3_toxic'"));
}

TEST_F(DiskgripLists, MatchingAcrossWidthsCaseAndWildcards)
{
    // A lower-case vendor still matches, but STECX does not match STEC, because the whole field is
    // compared and not a prefix. A drive on both lists is reported as toxic. With -2 the check
    // still ends in 1, though no "Located" line is printed.
    const struct {
        const char *state;  // the drive's identity
        const char *blacklist, *toxic;
        bool scsi2;
        const char *line;  // expected "Located" kind, or nullptr for none
        int check;         // SCSI_CHECK status
    } cases[] = {
        {"vendor SEAGATE\n", "SEAGATE:*:*\n", "", false, "Located unsupported", 1},
        {"vendor stec\n", "STEC:*:*\n", "", false, "Located unsupported", 1},
        {"vendor STECX\n", "STEC:*:*\n", "", false, nullptr, 0},
        {"vendor ANY\nproduct THING\n", "*:*:*\n", "", false, "Located unsupported", 1},
        {"vendor BOTH\n", "BOTH:*:*\n", "BOTH:*:*\n", false, "Located toxic", 1},
        {"vendor BOTH\n", "", "BOTH:SIMDISK:0002\n", false, nullptr, 0},
        {"vendor BOTH\n", "", "BOTH:*:*\n", true, nullptr, 1},
    };
    for (const auto &c : cases) {
        // All cases share one fixture directory, so both lists are written again for each case.
        write(root + "/etc-A/.PGR3_blacklist", c.blacklist);
        write(root + "/etc-A/.PGR3_toxic", c.toxic);
        std::string d = disc("d0", c.state);
        std::vector<std::string> args;
        if (c.scsi2)
            args.push_back("-2");
        args.insert(args.end(), {d, "SCSI_CHECK"});
        tool_run r = run("A", args);
        EXPECT_EQ(r.status, c.check) << c.state << c.blacklist << c.toxic << r.out;
        // Comparing the two truth values also catches a "Located" line where none is expected.
        EXPECT_EQ(contains(r.out, "Located"), c.line != nullptr) << c.state << r.out;
        if (c.line) {
            EXPECT_TRUE(contains(r.out, c.line)) << c.state << r.out;
        }
    }
}

class DiskgripProbes : public DiskgripTest {};

TEST_F(DiskgripProbes, InquiryChassisAndTestUnitReady)
{
    // The two serials differ on purpose: SCSI_INQUIRY must print the one from the standard reply,
    // SCSI_CHASSIS the one from page 0x80. Vendor, product and revision appear padded to 8, 16 and
    // 4 columns.
    std::string d = disc("d0", "vendor ACME\nproduct ROCKET\nrevision 9\nserial SER-12345678\nserial80 CHASSIS-77\n");
    tool_run r = run("A", {d, "SCSI_INQUIRY", "SCSI_CHASSIS"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, d + " - Vendor 'ACME    ', Product id 'ROCKET          ', Revision '9   ', Serial "
                                    "'SER-12345678', Type 'Direct Access'"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "Device type: 0x00 : Direct Access\nSerial number: CHASSIS-77\n\n"));

    // A disc without page 0x80 makes uscsi_inquiry80 fail with ENOTTY, whose text is expected
    // here, yet the run still ends in 0.
    std::string nopage = disc("nopage", "vpd80 0\ntype 25\n");
    r = run("A", {nopage, "SCSI_CHASSIS", "SCSI_INQUIRY"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, std::string("SCSI Chassis Inquiry failed: ") + strerror(ENOTTY)));
    EXPECT_TRUE(contains(r.out, "Type 'Unknown'"));

    std::string held = disc("held", "scsi2 nodeB\n");
    r = run("A", {"-C", "3", held, "SCSI_TUR", "SCSI_CHECK"});
    EXPECT_TRUE(contains(r.out, held + ": TUR drive not OK for FAILFAST (reservation conflict)."));
    EXPECT_EQ(r.status, 1) << "a reservation conflict counts for SCSI_CHECK";
    r = run("A", {"-C", "3", d, "SCSI_TUR"});
    EXPECT_TRUE(contains(r.out, d + ": TUR drive tested OK for FAILFAST."));
    // A fault line gives the request, the errno, how many times it strikes, the node it applies to
    // (* for any) and, here, the SCSI status byte. 0x08 is busy and 0x18 a reservation conflict;
    // 0x66 below has no message of its own and is printed as a number.
    std::string busy = disc("busy", "fault TUR EBUSY 1 * 0x08\n");
    r = run("A", {busy, "SCSI_TUR"});
    EXPECT_TRUE(contains(r.out, busy + ": TUR status busy."));
    std::string odd = disc("odd", "fault TUR EIO 1 * 0x66\n");
    r = run("A", {odd, "SCSI_TUR"});
    EXPECT_TRUE(contains(r.out, odd + ": TUR failed with status - 66"));
}

TEST_F(DiskgripProbes, TurConflictAfterTheReserveKeepsFailfastOff)
{
    // The fault leaves the reserve alone and strikes the unit-ready test that comes before arming.
    // The run must then end in 5 with no failfast line in the disc's state.
    std::string d = disc("d0", "fault TUR EIO 1 nodeA 0x18\n");
    tool_run r = run("A", {d, "PGR3_RESERVE", "ENFAILFAST", "1000", "-w", "0"});
    EXPECT_TRUE(contains(r.out, "Not setting FAILFAST - device is either non compliant or failed TUR test."));
    EXPECT_FALSE(contains(state_of(d), "failfast "));
    EXPECT_EQ(r.status, 5);
}

TEST_F(DiskgripProbes, BlockSizesWithOneVerbose)
{
    std::string d = disc("d0", "lbsize 512\npbsize 4096\n");
    tool_run r = run("A", {"-v", d, "SCSI_BLK4K"});
    EXPECT_EQ(r.status, 8);
    EXPECT_TRUE(contains(r.out, "Logical block size is 512, physical is 4096\n"));
    // With the media query failing, the 4096-byte physical size stays unknown, so the status is 0
    // instead of 8.
    std::string f = disc("fail", "fault MEDIAINFO EIO -1 *\npbsize 4096\n");
    EXPECT_EQ(run("A", {f, "SCSI_BLK4K"}).status, 0);
}

TEST(UscsiInquiry80, RepliesAreReadOnlyAsFarAsTheyCame)
{
    // Byte 3 announces three page codes at offsets 4 to 6, with 0x80 as the last. A reply of 7
    // bytes reaches it, while one of 6 ends the search at offset 5.
    unsigned char pages[96] = {0x00, 0x00, 0x00, 3, 0x00, 0x83, 0x80};
    EXPECT_EQ(uscsi_vpd_lists_page80(pages, 7), 1);
    EXPECT_EQ(uscsi_vpd_lists_page80(pages, 6), 0) << "the page code lies beyond the reply";
    // Byte 1 names the page the reply holds. Anything but 0x00 is no list of pages, so the answer
    // is -1 and not 0.
    pages[1] = 0x80;
    EXPECT_EQ(uscsi_vpd_lists_page80(pages, 7), -1);

    // The length byte claims 200, but 10 received bytes less the 4-byte header leave 6. The two X
    // bytes stand for stale buffer content that must not show up in the serial.
    unsigned char serial[96] = {0x00, 0x80, 0x00, 200, 'A', 'B', 'C', 'D', 'E', 'F', 'X', 'X'};
    const unsigned char *s = nullptr;
    size_t n = 0;
    ASSERT_EQ(uscsi_vpd80_serial(serial, 10, &s, &n), 0);
    EXPECT_EQ(n, 6u) << "a length byte beyond the reply counts only what came";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(s), n), "ABCDEF");
    serial[1] = 0x81;
    EXPECT_EQ(uscsi_vpd80_serial(serial, 10, &s, &n), -1);
}

TEST_F(DiskgripProbes, SerialNumberReads)
{
    std::string d = disc("d0", "serial80 SHORT\nserial ABCDEFGHIJKL\ntype 1\n");
    int fd = open(d.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[96];
    // size carries the buffer's capacity in and the serial's length out, so it has to be set again
    // before each call.
    size_t size = sizeof buf;
    // Success returns the device type from the low five bits of byte 0, here 1, so callers must
    // test for a negative result and not for nonzero.
    EXPECT_EQ(uscsi_inquiry80(buf, &size, fd), 1);
    EXPECT_EQ(std::string(buf, size), "SHORT");
    size = 3;
    // SHORT needs 5 bytes and 3 are offered. A successful call need not reset errno, so it is
    // cleared first to show that this failure sets none.
    errno = 0;
    EXPECT_EQ(uscsi_inquiry80(buf, &size, fd), -1);
    EXPECT_EQ(errno, 0) << "a serial that does not fit leaves errno alone";
    size = sizeof buf;
    // The standard reply's serial is read from offset 36 and limited to 8 bytes or the caller's
    // size, whichever is less. A small buffer therefore cuts the serial to ABCD here, where
    // uscsi_inquiry80 would fail.
    EXPECT_EQ(uscsi_inquiry_serial(buf, &size, fd), 0);
    EXPECT_EQ(std::string(buf, size), "ABCDEFGH");
    size = 4;
    EXPECT_EQ(uscsi_inquiry_serial(buf, &size, fd), 0);
    EXPECT_EQ(std::string(buf, size), "ABCD");
    close(fd);
    std::string none = disc("none", "vpd80 0\n");
    fd = open(none.c_str(), O_RDONLY);
    size = sizeof buf;
    EXPECT_EQ(uscsi_inquiry80(buf, &size, fd), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
}

TEST(DiskgripInquiry, DecodesAnyLengthAndNamesEveryType)
{
    unsigned char reply[48];
    // The filler makes any read past the given length visible. Of 12 bytes, the vendor field at
    // offset 8 gets four, and the serial at offset 36 gets none and must be empty.
    memset(reply, 'x', sizeof reply);
    // The device type is the low five bits, so 0x3f decodes to 0x1f and the upper bits are
    // dropped.
    reply[0] = 0x3f;
    inquiry_fields_t f;
    diskgrip_decode_inquiry(reply, 12, &f);
    EXPECT_EQ(f.device_type, 0x1f);
    EXPECT_EQ(std::string(f.vendor, 4), "xxxx");
    EXPECT_EQ(f.vendor[4], '\0');
    EXPECT_EQ(f.serial[0], '\0');
    EXPECT_STREQ(diskgrip_device_type_name(0x11), "Object-Storage");
    EXPECT_STREQ(diskgrip_device_type_name(0x12), "Unknown");
    EXPECT_STREQ(diskgrip_device_type_name(0x1f), "Unknown");
}

}  // namespace
