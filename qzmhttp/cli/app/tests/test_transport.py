"""The transport: TLS verified against the system store plus the user's
extra certificates, no proxy whatever the environment says, and a session
cookie that stays with the API's host."""

import shutil

import pytest

from conftest import COOKIE
from fake_rest import FakeRest

PROXIES = ["https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"]


@pytest.fixture
def tls_rest(pki):
    server = FakeRest(tls=pki)
    yield server
    server.close()


def log_in(home, server):
    (home / ".vnqliurl").write_text(server.url)
    (home / ".vnqlicookie").write_text("%s####%s" % COOKIE)


def test_self_issued_certificate_is_refused(vnqli, home, tls_rest):
    log_in(home, tls_rest)
    r = vnqli("cluster", "info")
    assert r.returncode == 1 and r.out == ""
    assert "GET %scluster: " % tls_rest.url in r.err
    assert "certificate" in r.err
    assert tls_rest.requests == []


def test_extra_certificates_are_trusted(vnqli, home, tls_rest, pki):
    log_in(home, tls_rest)
    shutil.copy(pki.ca_cert, home / ".vnqlica.pem")
    r = vnqli("cluster", "info")
    assert (r.returncode, r.err) == (0, "")
    assert '"output": "ok"' in r.out
    assert tls_rest.requests[0].header("Cookie") == "%s=%s" % COOKIE
    # The certificate must name the host of the URL.
    (home / ".vnqliurl").write_text(tls_rest.url.replace("127.0.0.1", "localhost"))
    assert vnqli("cluster", "info").returncode == 0


def test_unreadable_extra_certificates_stop_the_request(vnqli, home, tls_rest):
    log_in(home, tls_rest)
    (home / ".vnqlica.pem").write_text("not a certificate\n")
    r = vnqli("cluster", "info")
    assert r.returncode == 1
    assert ".vnqlica.pem: no PEM certificate in the file" in r.err


@pytest.mark.parametrize("secure", [False, True])
def test_proxy_settings_are_ignored(vnqli, home, rest, tls_rest, pki, secure):
    server = tls_rest if secure else rest
    log_in(home, server)
    shutil.copy(pki.ca_cert, home / ".vnqlica.pem")
    closed = FakeRest()
    dead = "http://127.0.0.1:%d" % closed.port
    closed.close()
    r = vnqli("cluster", "info", env={name: dead for name in PROXIES})
    assert (r.returncode, r.err) == (0, "")
    assert server.requests[0].path == "/cluster"


@pytest.fixture
def elsewhere():
    """A plain-HTTP listener on another port: whatever reaches it has left
    the API."""
    server = FakeRest()
    yield server
    server.close()


LOGIN = (("login",), "POST", "login")
PROPERTY_ADD = (("property", "add", "--name", "k", "--value", "v"), "POST", "cluster/props")
USER_LIST = (("user", "list"), "GET", "users")


@pytest.mark.parametrize("secure,command,status", [
    (True, LOGIN, 307),          # the password would go in clear to another host
    (True, LOGIN, 308),
    (True, PROPERTY_ADD, 307),
    (False, PROPERTY_ADD, 307),  # another port of the same address is another host
    (False, USER_LIST, 302),
])
def test_redirect_to_another_host_or_scheme_is_refused(vnqli, home, rest, tls_rest, pki, elsewhere,
                                                       secure, command, status):
    argv, method, path = command
    server = tls_rest if secure else rest
    log_in(home, server)
    shutil.copy(pki.ca_cert, home / ".vnqlica.pem")
    server.reply("", status=status, cookie="sid=stolen",
                 headers=[("Location", elsewhere.url + "steal")])
    r = vnqli(*argv, input=server.url + "\n")
    assert r.returncode == 1
    assert ("%s %s%s: the server redirects to %ssteal, not the scheme, host and port the request "
            "went to: not followed\n" % (method, server.url, path, elsewhere.url)) in r.err
    assert elsewhere.requests == []
    assert len(server.requests) == 1
    # Nothing of the redirecting reply is kept: the old session stays.
    assert (home / ".vnqlicookie").read_text() == "%s####%s" % COOKIE


def test_https_api_redirecting_to_plain_http_on_its_own_address(vnqli, home, tls_rest, pki):
    log_in(home, tls_rest)
    shutil.copy(pki.ca_cert, home / ".vnqlica.pem")
    plain = tls_rest.url.replace("https://", "http://")
    tls_rest.reply("", status=307, headers=[("Location", plain + "login")])
    r = vnqli("login", input=tls_rest.url + "\n")
    assert r.returncode == 1 and "redirects to %slogin" % plain in r.err
    assert len(tls_rest.requests) == 1


@pytest.mark.parametrize("status,method_after,body_after", [
    (301, "GET", b""),
    (302, "GET", b""),
    (303, "GET", b""),
    (307, "POST", b'{"value":"v","key":"k"}'),
    (308, "POST", b'{"value":"v","key":"k"}'),
])
def test_redirect_on_the_same_host_is_followed(session, rest, status, method_after, body_after):
    rest.reply("", status=status, headers=[("Location", "/moved")])
    r = session(*PROPERTY_ADD[0])
    assert (r.returncode, r.err) == (0, "")
    assert '"output": "ok"' in r.out
    first, second = rest.requests
    assert (first.method, first.path) == ("POST", "/cluster/props")
    assert (second.method, second.path, second.body) == (method_after, "/moved", body_after)
    assert second.header("Cookie") == "%s=%s" % COOKIE


def test_login_cookie_comes_from_the_final_reply_of_the_api(vnqli, home, rest):
    rest.reply("", status=307, cookie="early=1", headers=[("Location", "/login2")])
    rest.reply("{}", cookie="sid=final")
    r = vnqli("login", input=rest.url + "\n")
    assert (r.returncode, r.err) == (0, "")
    assert [q.path for q in rest.requests] == ["/login", "/login2"]
    assert (home / ".vnqlicookie").read_text() == "sid####final"


def test_endless_redirects_stop(session, rest):
    for _ in range(11):
        rest.reply("", status=302, headers=[("Location", "/again")])
    r = session("user", "list")
    assert r.returncode == 1 and "GET %susers: stopped after 10 redirects" % rest.url in r.err
    assert len(rest.requests) == 11
