// Helper of the log test: a program of its own, so that the library's
// logger opens the API log and reads the /tmp markers at load, as in any
// program. It runs authenticated requests against a fake daemon at the
// level the markers give and exits 0 when they all succeeded.
#include "fake_daemon.h"
#include "records.h"

#include "qzmapi/qzmapi.h"

#include <cstdio>

using namespace qzm5;

int main()
{
    if (Debug::getDebugLevel() != 3) {
        fprintf(stderr, "log_writer: debug level %d, expected 3\n", Debug::getDebugLevel());
        return 2;
    }
    // The test that runs this program has set up the network and names.
    fake::Daemon d([](const std::string &local, const std::string &msg) {
        return msg.rfind("CBCFGHINPRWT", 0) == 0 ? fake::records(local, fake::NodeState()) : std::string("a");
    });
    if (!d.ok)
        return 4;
    qzmNet.pref_AF = AF_INET;
    std::vector<std::string> creds{"op", qzmAuth.getPwdDigest("secret")};
    int failures = 0;
    failures += qzmActions.serviceManual("svc0", "127.0.0.1", 1, creds, "", "") != QZM_OK;
    failures += qzmActions.lockNode("127.0.0.1", "60", creds, "", "") != "\na";
    failures += qzmActions.configNew("127.0.0.1", "CLUSTER_NAME x\n", "1f", creds, "", "") != "\na";
    failures += qzmActions.serviceLog("0", "1", "hello", "127.0.0.1", 1, creds, "", "") != QZM_OK;
    return failures == 0 ? 0 : 10 + failures;
}
