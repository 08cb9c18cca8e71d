// A test helper that makes the stand-ins' calls from inside a test host, so
// that system tests and the harness create and inspect logical units the
// way the programs will (the backing-store header is written only here, by
// the stand-in itself). Not installed.
//
//   platform_tool create-lu FILE [SIZE]       prints the GUID
//   platform_tool import-lu FILE              prints the GUID
//   platform_tool delete-lu GUID
//   platform_tool add-view GUID HG|- TG|- LUN|-   prints "index lun"
//   platform_tool list                        prints units with properties and views (JSON)
//   platform_tool create-target NAME [TPG PORTAL]  an iSCSI target, bound to a new portal group
//   platform_tool mountpoint DATASET          prints the file system's mount point
//   platform_tool volume DATASET              succeeds when it opens as a volume
//
// A failed call prints "<call>: <code> errno <n>" on standard error and
// exits 1; bad usage exits 2.
#include "iscsit.h"
#include "stmf.h"
#include "zfs.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string hex(const stmfGuid &g)
{
    char t[33];
    for (int i = 0; i < 16; ++i)
        snprintf(t + 2 * i, 3, "%02X", g.guid[i]);
    return t;
}

bool parse_guid(const char *text, stmfGuid *g)
{
    if (strlen(text) != 32)
        return false;
    for (int i = 0; i < 16; ++i) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        char *end;
        g->guid[i] = uint8_t(strtoul(pair, &end, 16));
        if (*end)
            return false;
    }
    return true;
}

int fail(const char *call, int code)
{
    fprintf(stderr, "%s: %d errno %d\n", call, code, errno);
    return 1;
}

int list()
{
    stmfGuidList *units = nullptr;
    if (int rc = stmfGetLogicalUnitList(&units))
        return fail("stmfGetLogicalUnitList", rc);
    nlohmann::json out = nlohmann::json::array();
    for (uint32_t i = 0; i < units->cnt; ++i) {
        nlohmann::json unit = {{"guid", hex(units->guid[i])}};
        luResource r = nullptr;
        if (stmfGetLuResource(&units->guid[i], &r) == 0) {
            for (uint32_t prop = STMF_LU_PROP_ALIAS; prop <= STMF_LU_PROP_HOST_ID; ++prop) {
                char value[256];
                size_t size = sizeof value;
                if (stmfGetLuProp(r, prop, value, &size) == 0)
                    unit["properties"][std::to_string(prop)] = value;
            }
            stmfFreeLuResource(r);
        }
        stmfViewEntryList *views = nullptr;
        if (stmfGetViewEntryList(&units->guid[i], &views) == 0) {
            unit["views"] = nlohmann::json::array();
            for (uint32_t v = 0; v < views->cnt; ++v) {
                const stmfViewEntry &e = views->ve[v];
                unit["views"].push_back({{"index", e.veIndex},
                                         {"host_group", e.allHosts ? nullptr : nlohmann::json(e.hostGroup)},
                                         {"target_group", e.allTargets ? nullptr : nlohmann::json(e.targetGroup)},
                                         {"lun", e.luNbr[0] * 256 + e.luNbr[1]}});
            }
            stmfFreeMemory(views);
        }
        out.push_back(unit);
    }
    stmfFreeMemory(units);
    // A stored name need not be UTF-8: shown with replacement marks, never thrown.
    printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
}

int dataset(const char *name, bool volume)
{
    libzfs_handle_t *h = libzfs_init();
    if (h == nullptr)
        return fail("libzfs_init", errno);
    zfs_handle_t *z = zfs_open(h, name, volume ? ZFS_TYPE_VOLUME : ZFS_TYPE_FILESYSTEM);
    int rc = 0;
    if (z == nullptr) {
        rc = fail("zfs_open", errno);
    } else if (!volume) {
        char buf[1024];
        if (zfs_prop_get(z, ZFS_PROP_MOUNTPOINT, buf, sizeof buf, nullptr, nullptr, 0, B_FALSE) != 0)
            rc = fail("zfs_prop_get", errno);
        else
            printf("%s\n", buf);
    }
    zfs_close(z);
    libzfs_fini(h);
    return rc;
}

int create_target(int argc, char **argv)
{
    it_config_t *cfg = nullptr;
    if (int rc = it_config_load(&cfg))
        return fail("it_config_load", rc);
    it_tgt_t *tgt = nullptr;
    int rc = it_tgt_create(cfg, &tgt, argv[2]);
    const char *call = "it_tgt_create";
    if (rc == 0 && argc == 5) {
        it_tpg_t *tpg = nullptr;
        it_tpgt_t *tpgt = nullptr;
        call = "it_tpg_create";
        rc = it_tpg_create(cfg, &tpg, argv[3], argv[4]);
        if (rc == 0) {
            call = "it_tpgt_create";
            rc = it_tpgt_create(cfg, tgt, &tpgt, argv[3], 0);
        }
    }
    if (rc == 0) {
        call = "it_config_commit";
        rc = it_config_commit(cfg);
    }
    it_config_free(cfg);
    return rc ? fail(call, rc) : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    stmfGuid g{};
    if (cmd == "create-lu" && (argc == 3 || argc == 4)) {
        luResource r = nullptr;
        int rc = stmfCreateLuResource(STMF_DISK, &r);
        if (rc == 0 && argc == 4)
            rc = stmfSetLuProp(r, STMF_LU_PROP_SIZE, argv[3]);
        if (rc == 0)
            rc = stmfSetLuProp(r, STMF_LU_PROP_FILENAME, argv[2]);
        if (rc == 0)
            rc = stmfCreateLu(r, &g);
        stmfFreeLuResource(r);
        if (rc)
            return fail("stmfCreateLu", rc);
        printf("%s\n", hex(g).c_str());
        return 0;
    }
    if (cmd == "import-lu" && argc == 3) {
        if (int rc = stmfImportLu(STMF_DISK, argv[2], &g))
            return fail("stmfImportLu", rc);
        printf("%s\n", hex(g).c_str());
        return 0;
    }
    if (cmd == "delete-lu" && argc == 3 && parse_guid(argv[2], &g)) {
        int rc = stmfDeleteLu(&g);
        return rc ? fail("stmfDeleteLu", rc) : 0;
    }
    if (cmd == "add-view" && argc == 6 && parse_guid(argv[2], &g)) {
        stmfViewEntry e{};
        e.allHosts = strcmp(argv[3], "-") == 0 ? B_TRUE : B_FALSE;
        snprintf(e.hostGroup, sizeof e.hostGroup, "%s", e.allHosts ? "" : argv[3]);
        e.allTargets = strcmp(argv[4], "-") == 0 ? B_TRUE : B_FALSE;
        snprintf(e.targetGroup, sizeof e.targetGroup, "%s", e.allTargets ? "" : argv[4]);
        if (strcmp(argv[5], "-") != 0) {
            long lun = strtol(argv[5], nullptr, 10);
            e.luNbrValid = B_TRUE;
            e.luNbr[0] = uint8_t(lun >> 8);
            e.luNbr[1] = uint8_t(lun & 0xFF);
        }
        if (int rc = stmfAddViewEntry(&g, &e))
            return fail("stmfAddViewEntry", rc);
        printf("%u %d\n", e.veIndex, e.luNbr[0] * 256 + e.luNbr[1]);
        return 0;
    }
    if (cmd == "create-target" && (argc == 3 || argc == 5))
        return create_target(argc, argv);
    if (cmd == "list" && argc == 2)
        return list();
    if ((cmd == "mountpoint" || cmd == "volume") && argc == 3)
        return dataset(argv[2], cmd == "volume");
    fprintf(stderr, "usage: platform_tool create-lu|import-lu|delete-lu|add-view|create-target|list|mountpoint|volume ...\n");
    return 2;
}
