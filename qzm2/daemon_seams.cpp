// Minimal bodies of the calls listed in daemon_seams.h. Each does only what
// is safe while the part that owns it is not built yet; none pretends to do
// that part's work. Delete an entry here when its real body lands.
#include "daemon_seams.h"

