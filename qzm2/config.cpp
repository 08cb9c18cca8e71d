// The configuration object: one per process, built before main and released
// at exit. Members are destroyed in reverse order of declaration, so the
// monitor pool goes before the status pool (a pool holding a shared segment
// removes it).
#include "config.h"

st_config config;
Options opt;

st_config::st_config() = default;
st_config::~st_config() = default;
