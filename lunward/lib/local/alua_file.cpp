// The ALUA configuration file's location: the current name first, then the
// older one, which is read but never written.
#include "lunward/lib/local/alua_file.h"

#include <unistd.h>

#include "lunward/lib/fixed_paths.h"

std::string lunward_alua_get_config_file_path(void)
{
    for (const char *fixed : {LUNWARD_ALUA_CONFIG_FILE, LUNWARD_ALUA_LEGACY_CONFIG_FILE}) {
        std::string path = lunward_path(fixed);
        if (access(path.c_str(), F_OK) == 0)
            return path;
    }
    return "";
}

boolean_t lunward_alua_test_configuration_exists(void)
{
    return lunward_alua_get_config_file_path().empty() ? B_FALSE : B_TRUE;
}
