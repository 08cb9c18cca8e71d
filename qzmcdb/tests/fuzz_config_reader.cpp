// Arbitrary files through the configuration file reader into a fresh
// temporary database: whatever the lines hold, the reader must neither
// crash nor read outside a line.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "qzmdb/CDB_Debug.h"
#include "qzmdb/QZMDB_Config.h"

static std::string scratch;  // removed when the target exits

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/qzmcdb-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        scratch = tmpl;
        atexit([] { std::filesystem::remove_all(scratch); });
        return scratch;
    }();
    qzmcdb::Debug::printErr = false;
    const std::string cfg = dir + "/config", db = dir + "/fuzz.db";
    FILE *f = fopen(cfg.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    qzmcdb::qzmdb_config.config_to_db(cfg, db);
    unlink(db.c_str());
    unlink((db + "-journal").c_str());
    return 0;
}
