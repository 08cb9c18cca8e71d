// The settings file reader: which lines set the database path, which are
// skipped and which are reported.
#include <fstream>
#include <string>

#include "../cdb_test_util.h"
#include "qzmdb/CDB_CLI.h"

using namespace qzmcdb;

namespace {

// One table drives the test: each row gives the text of a settings file, the path set before the
// read, and the path, result code and exact output expected after it. The loop writes the text to
// a file, reads it with a fresh CDB_CLI and compares all four. In these rows a key without a value
// is reported but leaves the result 0; only the missing file gives an error code.
struct SettingsCase {
    const char *name;
    const char *text;     // the file's content; null: no file at all
    const char *before;   // dbPathStr before the read
    const char *path;     // dbPathStr after it
    int rc;
    const char *err;      // standard error, "%s" standing for the file's path
    const char *out;      // standard output at verbose level 1
};

// The value runs from just after the first blank behind the key to the next blank: "/with
// blank/db" gives "/with", and two blanks give an empty value that replaces "/keep". With nothing
// after the blank, the line is reported and the path stays.
const SettingsCase cases[] = {
    {"last path wins, comment and blank lines skipped", "# comment\n\n   \nDATABASE_PATH /a\nDATABASE_PATH /b\n",
     "", "/b", 0, "", ""},
    {"key without value is reported and skipped", "DATABASE_PATH\nDATABASE_TYPE\n", "", "", 0,
     "Error: [%s] DATABASE_PATH defined with no value\nError: [%s] DATABASE_TYPE defined with no value\n", ""},
    {"key without value keeps the earlier path", "DATABASE_PATH /a\nDATABASE_PATH \n", "", "/a", 0,
     "Error: [%s] DATABASE_PATH defined with no value\n", ""},
    {"a path from before stays", "OTHER value\n", "/keep", "/keep", 0, "", ""},
    {"deprecated type is a note", "DATABASE_TYPE sqlite\nDATABASE_PATH /p/db\n", "", "/p/db", 0, "",
     "DATABASE_TYPE is a deprecated setting\n"},
    {"hash after blanks is a key, not a comment", " # DATABASE_PATH /c\nDATABASE_PATH /d\n", "", "/d", 0, "", ""},
    {"leading blanks before the key", "   DATABASE_PATH /e\n", "", "/e", 0, "", ""},
    {"two blanks give an empty path", "DATABASE_PATH  /x\n", "/keep", "", 0, "", ""},
    {"a blank cuts the path", "DATABASE_PATH /with blank/db\n", "", "/with", 0, "", ""},
    {"last line without line end", "DATABASE_PATH /n", "", "/n", 0, "", ""},
    {"missing file", nullptr, "/keep", "/keep", CDB_FILE_OPEN, "Error: cannot open file %s\n", ""},
};

std::string with_path(std::string text, const std::string &path)
{
    // Each search starts at the front again, so a path that held "%s" itself would keep the loop
    // from ending.
    for (std::string::size_type at; (at = text.find("%s")) != std::string::npos;)
        text.replace(at, 2, path);
    return text;
}

class SettingsFile : public cdbtest::CdbTest {};

TEST_F(SettingsFile, LinesOfTheFile)
{
    Debug::cliMode = true;
    Debug::useColour = false;
    // The level is set on the shared cli, not on the reader of each row; the deprecated-type row
    // expects its note at level 1.
    cli.verboseFlag = 1;
    for (const SettingsCase &c : cases) {
        SCOPED_TRACE(c.name);
        // settings.cfg stays from row to row, so the missing-file row needs a name that is never
        // written.
        std::string path = dir.file(c.text ? "settings.cfg" : "absent.cfg");
        if (c.text) {
            // The inner block closes the stream, so the text is in the file before the read.
            std::ofstream f(path);
            f << c.text;
        }
        CDB_CLI reader;
        reader.dbPathStr = c.before;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = reader.read_settings_file(path);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(reader.dbPathStr, c.path);
        EXPECT_EQ(err, with_path(c.err, path));
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace
