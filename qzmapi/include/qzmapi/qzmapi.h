// Everything of the client API in one include, for programs built on it.
#pragma once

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
#include "qzmapi/sha1.h"
#include "qzmapi/utils.h"
