// The drive list reader: telling the two forms apart, the columns of a
// current-form line, the legacy words, and what lines and words it skips.
#include "trk_tallyrack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Keeps the text in a real file while the object lives, because trk_read_tallyrack takes a path,
// not a stream. The destructor unlinks it, so the object must outlive the last read of path.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &text)
    {
        // mkstemp writes the chosen name over the X's, so this has to be a writable array, and
        // path can be filled only after the call.
        char name[] = "/tmp/trk_file_XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (write(fd, text.data(), text.size()) != ssize_t(text.size()))
            ADD_FAILURE() << "short write";
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
};

TEST(DriveFileTest, TellsTheFormsApart)
{
    // One GUID column, type word or comma makes a file current-form, even on a later line, as DATA
    // does in the sixth row. Words behind # do not count, and an empty file passes for legacy.
    struct { const char *text; int legacy; } cases[] = {
        {"c1t0d0 c2t0d0\n", 1},
        {"c1t0d0\nc2t0d0\n", 1},
        {"# only a comment 123 DATA\nc1t0d0\n", 1},
        {"", 1},
        {"c1t0d0 123\n", 0},             // a GUID column
        {"c1t0d0\nDATA\n", 0},           // a type word
        {"c1t0d0,raw\n", 0},             // a comma
        {"id1,sd@n1\n", 0},
        {"c1t0d0 DISK_HB+HB\n", 1},      // not a type word
    };
    for (const auto &c : cases) {
        FILE *f = fmemopen(const_cast<char *>(c.text), strlen(c.text) + 1, "r");
        if (c.text[0] == '\0')
            f = fopen("/dev/null", "r");
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(c.legacy, trk_check_for_legacy_res_drives_file(f)) << c.text;
        fclose(f);
    }
}

TEST(DriveFileTest, CurrentFormLine)
{
    tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
    // Columns are split at runs of blanks, and the trailing # x is dropped. The short name c1t0d0
    // comes back with the directory in front and slice s0 behind.
    disk_t *d = trk_parse_res_drive_line(
        hdl, "c1t0d0  123  id1,sd@n5/a,raw  /devices/scsi_vhci/disk@g5:a,raw  ONLINE  DATA  tank  mirror-0  1  # x\n");
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("/dev/rdsk/c1t0d0s0", d->vdev_name);
    EXPECT_EQ(123u, d->guid);
    EXPECT_STREQ("id1,sd@n5/a,raw", d->devid);
    EXPECT_STREQ("/devices/scsi_vhci/disk@g5:a,raw", d->vdev_path);
    EXPECT_STREQ("ONLINE", d->status);
    EXPECT_EQ(TRK_DATA, d->type);
    EXPECT_STREQ("tank", d->pool);
    EXPECT_STREQ("mirror-0", d->parent);
    EXPECT_EQ(1, d->parent_redundancy);
    // A parsed disc holds its texts in arrays inside one block, so plain free releases it.
    free(d);

    // Columns left out fall back to TRK_UNKNOWN, "UNKNOWN" and 0, and a full path stays as it is.
    // The redundancy column takes C number prefixes: 0x10 reads as 16 and 010 as 8.
    struct { const char *line; const char *name; int type; const char *pool; int redundancy; } cases[] = {
        {"/dev/rdsk/c9t9d9s0 1\n", "/dev/rdsk/c9t9d9s0", TRK_UNKNOWN, "UNKNOWN", 0},
        {"c1 1 - - ONLINE LOG\n", "/dev/rdsk/c1s0", TRK_LOG, "UNKNOWN", 0},
        {"c1 1 - - ONLINE DATA+HB p m 0x10\n", "/dev/rdsk/c1s0", TRK_UNKNOWN, "p", 16},
        {"c1 1 - - ONLINE SPARE p m 010\n", "/dev/rdsk/c1s0", TRK_SPARE, "p", 8},
    };
    for (const auto &c : cases) {
        disk_t *e = trk_parse_res_drive_line(hdl, c.line);
        ASSERT_NE(nullptr, e) << c.line;
        EXPECT_STREQ(c.name, e->vdev_name) << c.line;
        EXPECT_EQ(c.type, e->type) << c.line;
        EXPECT_STREQ(c.pool, e->pool) << c.line;
        EXPECT_EQ(c.redundancy, e->parent_redundancy) << c.line;
        free(e);
    }
    // A null result here means that the line holds no disc.
    for (const char *skipped : {"#\n", "   # comment\n", "\n", "   \n"})
        EXPECT_EQ(nullptr, trk_parse_res_drive_line(hdl, skipped)) << skipped;
    // Over-long lines and columns are cut, never overflow.
    std::string huge(5000, 'x');
    // The line is 20005 characters long: four words of 5000 x's, the GUID 1 and four blanks.
    disk_t *h = trk_parse_res_drive_line(hdl, (huge + " 1 " + huge + " " + huge + " " + huge).c_str());
    ASSERT_NE(nullptr, h);
    EXPECT_LE(strlen(h->vdev_name), size_t(1023));
    free(h);
    trk_free_tallyrack_hdl(hdl);
}

TEST(DriveFileTest, LegacyFileReadsAsDataDiscs)
{
    TempFile file("c1t0d0 c2t0d0\n");
    tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
    // A limit of -1 reads the whole list; 1 stops after the first disc.
    for (int max : {-1, 1}) {
        disk_t *list = trk_read_tallyrack(hdl, file.path.c_str(), max, 1, 0);
        ASSERT_NE(nullptr, list);
        EXPECT_STREQ("/dev/rdsk/c1t0d0s0", list->vdev_name);
        EXPECT_EQ(TRK_DATA, list->type);
        if (max == 1) {
            EXPECT_EQ(nullptr, list->next);
        } else {
            ASSERT_NE(nullptr, list->next);
            EXPECT_STREQ("/dev/rdsk/c2t0d0s0", list->next->vdev_name);
        }
        trk_free_tallyrack(list);
    }
    EXPECT_EQ(nullptr, trk_read_tallyrack(hdl, "/nonexistent/file", -1, 0, 0));
    // Opening a directory for reading can succeed and only the read fail, so this is a different
    // case from the missing file.
    EXPECT_EQ(nullptr, trk_read_tallyrack(hdl, "/tmp", -1, 0, 0));
    trk_free_tallyrack_hdl(hdl);
}

TEST(DriveFileTest, LegacyWordsSkipComments)
{
    // A comment runs to the end of its line, so in the third row c4t0d0 goes along with #c3t0d0.
    struct { const char *text; int max; std::vector<std::string> names; } cases[] = {
        {"# nothing but comments\n#\n", -1, {}},
        {"# old list\nc1t0d0  # first\nc2t0d0\n", -1, {"/dev/rdsk/c1t0d0s0", "/dev/rdsk/c2t0d0s0"}},
        {"#c0t0d0\nc1t0d0 #c3t0d0 c4t0d0\n", -1, {"/dev/rdsk/c1t0d0s0"}},
        {"# first\nc1t0d0\nc2t0d0\n", 1, {"/dev/rdsk/c1t0d0s0"}},   // comments do not count
    };
    tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
    for (const auto &c : cases) {
        FILE *f = fmemopen(const_cast<char *>(c.text), strlen(c.text), "r");
        ASSERT_NE(nullptr, f);
        // Starts at 0 so that the 1 expected below must have been set by the reader.
        int legacy = 0;
        disk_t *list = trk_read_res_drives_stream(hdl, f, c.max, &legacy);
        fclose(f);
        EXPECT_EQ(1, legacy) << c.text;
        std::vector<std::string> names;
        for (const disk_t *d = list; d; d = d->next)
            names.push_back(d->vdev_name);
        EXPECT_EQ(c.names, names) << c.text;
        trk_free_tallyrack(list);
    }
    trk_free_tallyrack_hdl(hdl);
}

}  // namespace
