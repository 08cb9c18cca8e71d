// Fuzz targets of the pool mapping files: the database load (block after
// block to the end, and the header's counts), the older per-LU file
// reader, and the unquoting of the older files' names (which must
// round-trip through quoting).  One source, one target per LUNWARD_FUZZ_*
// choice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lunward/lib/families.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/mapping/legacy_names.h"
#include "lunward/lib/mapping/legacy_restore.h"
#include "lunward/lib/mapping/mapping_db.h"

namespace {

#if defined(LUNWARD_FUZZ_LEGACY_FILE)
int check_view(lunward_handle_t *handle)
{
    const stmf_view_entry_t *view = handle->lunward_rpc_outbound_data->view_entry;
    if (view == nullptr || view->stmf_guid_str == nullptr || strcmp(view->stmf_guid_str, "GUID") != 0)
        abort();
    return 0;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static lunward_handle_t *handle = nullptr;
    if (handle == nullptr) {
        handle = lunward_init();
        handle->zpool = strdup("tank");
    }
#if defined(LUNWARD_FUZZ_MAPPING_DB) || defined(LUNWARD_FUZZ_LEGACY_FILE)
    if (size == 0)
        return 0;
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (in == nullptr)
        return 0;
#endif
#if defined(LUNWARD_FUZZ_MAPPING_DB)
    // The whole load, header counts included, block after block.
    lunward_mapping_load_t load;
    int result = lunward_load_mapping_database(handle, in, &load);
    fclose(in);
    if (result != 0)
        abort();
    int views = 0, items = 0;
    for (const lunward_import_queue_t *item = load.head; item->next != nullptr; item = item->next) {
        // Whatever the block said, a backing store is a dataset of the pool.
        if (item->zvol != nullptr && !lunward_dataset_in_pool(item->zvol, "tank"))
            abort();
        items++;
        if (item->zvol != nullptr && item->view->view_entry_index != LUNWARD_NO_VIEW_INDEX)
            views++;
    }
    if (views != load.view_count || load.lu_count > items)
        abort();
    lunward_free_mapping_items(load.head);
#elif defined(LUNWARD_FUZZ_LEGACY_FILE)
    lunward_legacy_read_views(handle, in, "GUID", check_view, nullptr);
    fclose(in);
#elif defined(LUNWARD_FUZZ_UNQUOTE)
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();   // up to the first NUL, as a file name would be
    char *plain = lunward_unconvert(text.c_str());
    if (plain == nullptr || strlen(plain) > text.size())
        abort();
    char *quoted = lunward_convert(plain);
    char *back = lunward_unconvert(quoted);
    if (back == nullptr || strcmp(back, plain) != 0)
        abort();
    char small[7];
    char *end = lunward_unquote(small, small + sizeof small, text.c_str());
    if (end < small || end >= small + sizeof small || *end != '\0')
        abort();
    free(plain);
    free(quoted);
    free(back);
#endif
    return 0;
}
