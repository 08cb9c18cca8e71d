// Where the ALUA pair's configuration file lies, and whether there is one.
#ifndef LUNWARD_LIB_LOCAL_ALUA_FILE_H
#define LUNWARD_LIB_LOCAL_ALUA_FILE_H

#include <string>

#include "platform_boolean.h"

#define LUNWARD_ALUA_CONFIG_FILE "/opt/VNQ/QZM-5/etc/ALUA.cfg"
#define LUNWARD_ALUA_LEGACY_CONFIG_FILE "/opt/VNQ/QZM-5/etc/.stmf_proxy"

// The path of ALUA.cfg when it exists, else of the older .stmf_proxy when
// that exists, else "".
std::string lunward_alua_get_config_file_path(void);
boolean_t lunward_alua_test_configuration_exists(void);

#endif
