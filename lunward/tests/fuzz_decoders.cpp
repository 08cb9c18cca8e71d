// Fuzz targets: the request and reply decoders, the queue file reader and
// the base64 decoder.  One source, one target per LUNWARD_FUZZ_* choice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lunward/lib/base64.h"
#include "lunward/lib/event_queue.h"
#include "lunward/lib/families.h"
#include "lunward/lib/fixed_paths.h"

#if defined(LUNWARD_FUZZ_REQUEST) || defined(LUNWARD_FUZZ_REPLY)
// Runs one fuzz input through a single decoder picked at build time: an XDR request or reply
// filter, the queue file reader, or the base64 functions. The XDR targets share a template that
// decodes straight from the input buffer. The queue reader takes a path, so its bytes first go to
// a file below a temporary root that serves the whole process.
template <typename T>
static void decode(bool_t (*filter)(XDR *, T *), const uint8_t *data, size_t size)
{
    T record;
    // XDR decoding allocates where it finds a null pointer, so the record has to start zeroed.
    memset(&record, 0, sizeof record);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(const_cast<uint8_t *>(data)), static_cast<u_int>(size), XDR_DECODE);
    // The result is ignored because a failed decode can leave a half-filled record, which xdr_free
    // releases as well.
    filter(&x, &record);
    xdr_destroy(&x);
    xdr_free(reinterpret_cast<xdrproc_t>(filter), reinterpret_cast<char *>(&record));
}
#endif

#if defined(LUNWARD_FUZZ_QUEUE)
static std::string root;  // removed when the target exits
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
#if defined(LUNWARD_FUZZ_REQUEST)
    decode(xdr_lunward_rpc_outbound_data_t, data, size);
#elif defined(LUNWARD_FUZZ_REPLY)
    decode(xdr_lunward_rpc_returned_data_t, data, size);
#elif defined(LUNWARD_FUZZ_QUEUE)
    if (root.empty()) {
        char pattern[] = "/tmp/fuzz_lunward_queue.XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            abort();
        root = pattern;
        atexit([] { std::filesystem::remove_all(root); });
        lunward_set_path_root(root.c_str());
        for (const char *dir : {"/opt", "/opt/VNQ", "/opt/VNQ/QZM-5", "/opt/VNQ/QZM-5/event-queue", "/opt/VNQ/QZM-5/log"})
            mkdir((root + dir).c_str(), 0755);
    }
    std::string path = root + "/opt/VNQ/QZM-5/event-queue/QZE-fuzz";
    FILE *f = fopen(path.c_str(), "w");
    fwrite(data, 1, size, f);
    fclose(f);
    qzm_eventq_node_t *list = nullptr;
    QZEventMan_add_to_request_queue(path.c_str(), &list, 1);
    while (list != nullptr) {
        // The link is read before its node is freed.
        qzm_eventq_node_t *next = list->next;
        QZEventMan_free_queue_node(list);
        list = next;
    }
#elif defined(LUNWARD_FUZZ_BASE64)
    // The copy adds the terminating NUL that the raw input lacks.
    std::string text(reinterpret_cast<const char *>(data), size);
    unsigned char out[64];
    size_t written = 0;
    lunward_decode_base64(text.c_str(), text.size(), out, sizeof out, &written);
    free(lunward_decode_base64_password(text.c_str()));
#endif
    return 0;
}
