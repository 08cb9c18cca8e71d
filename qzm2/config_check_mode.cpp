// `qzmmon -c FILE`.
#include "config_check_mode.h"

#include <unistd.h>

#include <cctype>

#include "config.h"
#include "config_read.h"

int config_check_mode(const char *file)
{
    if (config.hostname.empty()) {
        // Start-up fills the host name first; a caller that did not still
        // gets the local machine recognised.
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) == 0) {
            for (char *p = name; *p != '\0'; p++) {
                if (*p == '.') {
                    *p = '\0';
                    break;
                }
                *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
            }
            config.hostname = name;
            config.real_hostname = name;
        }
    }
    int result = get_config_info(file, 0, nullptr);
    return result != 0 ? 1 : 0;
}
