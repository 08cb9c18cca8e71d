// The library's global objects, made at load in this order so that the
// logger exists before any other object reports its creation, and is
// destroyed after all of them.
#include "qzmapi/actions.h"
#include "qzmapi/auth.h"
#include "qzmapi/cache.h"
#include "qzmapi/cluster.h"
#include "qzmapi/debug.h"
#include "qzmapi/heartbeats.h"
#include "qzmapi/instances.h"
#include "qzmapi/net.h"
#include "qzmapi/response.h"
#include "qzmapi/services.h"

// The standard streams must exist before the logger, which may warn on
// standard error while it is made: this header's stream initialiser is
// constructed ahead of the objects below.
#include <iostream>

namespace qzm5 {

Debug qzmDebug;
QZMResponse qzmResponse;
Auth qzmAuth;
QZMNet qzmNet;
QZMNetCache qzmCache;
Cluster qzmCluster;
Node qzmNode;
WhichNode qzmLocalNode;
Release qzmRelease;
ExtraNetInfo qzmExtraNet;
Instances qzmInstances;
Services qzmServices;
HBConfig qzmHBConfig;
QZMActions qzmActions;

} // namespace qzm5
