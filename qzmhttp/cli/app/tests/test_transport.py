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


def test_cookie_does_not_follow_a_redirect_to_another_host(session, rest):
    other = FakeRest()
    try:
        rest.reply("", status=307, headers=[("Location", other.url + "elsewhere")])
        r = session("cluster", "info")
        assert r.returncode == 0 and '"output": "ok"' in r.out
        assert rest.requests[0].header("Cookie") == "%s=%s" % COOKIE
        assert other.requests[0].path == "/elsewhere"
        assert other.requests[0].header("Cookie") is None
    finally:
        other.close()
