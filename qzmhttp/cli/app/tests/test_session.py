"""Login state, login and logout, and the user commands that prompt: run
through a pseudo-terminal where the program reads secrets, and through a
pipe where it must cope without one."""

import json
import os
import select
import stat
import subprocess
import time

import pytest

from conftest import clean_env


class Terminal:
    """vnqli with a pseudo-terminal as standard input and output."""

    def __init__(self, runner, *args):
        self.master, slave = os.openpty()
        self.proc = subprocess.Popen(runner.argv(args), stdin=slave, stdout=slave,
                                     stderr=subprocess.PIPE, env=clean_env(), close_fds=True,
                                     start_new_session=True)
        os.close(slave)
        self.out = b""

    def _read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 4096)
        except OSError:  # the program closed its side
            return None
        if not chunk:
            return None
        self.out += chunk
        return True

    def expect(self, text, timeout=30):
        end = time.monotonic() + timeout
        while text.encode() not in self.out:
            if time.monotonic() > end or self._read(0.2) is None:
                raise AssertionError("no %r in %r" % (text, self.out))

    def send(self, line):
        os.write(self.master, line if isinstance(line, bytes) else line.encode())

    def finish(self, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end and self._read(0.2) is not None:
            pass
        rc = self.proc.wait(timeout=timeout)
        self.err = self.proc.stderr.read().decode()
        os.close(self.master)
        return rc


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_login_through_a_terminal(vnqli, rest, home):
    # An old session whose files are readable by everyone.
    for name, text in ((".vnqliurl", "http://old/"), (".vnqlicookie", "old####cookie")):
        (home / name).write_text(text)
        os.chmod(home / name, 0o644)
    rest.reply('{"error": false, "output": "welcome"}', cookie="sid=s3ss10n; Path=/; HttpOnly")
    t = Terminal(vnqli, "login")
    t.expect("Enter URL [https://localhost:4330 if empty]: ")
    t.send(rest.url + "\n")
    t.expect("Enter Username: ")
    t.send("alice\n")
    t.expect("Enter Password: ")
    t.send("pa55word\n")
    assert t.finish() == 0, t.err
    assert b"alice" not in t.out and b"pa55word" not in t.out
    sent = rest.requests[0]
    assert (sent.method, sent.path, sent.header("Cookie")) == ("POST", "/login", None)
    assert json.loads(sent.body, object_pairs_hook=list) == [("username", "alice"), ("password", "pa55word")]
    assert (home / ".vnqliurl").read_text() == rest.url
    assert (home / ".vnqlicookie").read_text() == "sid####s3ss10n"
    assert mode(home / ".vnqliurl") == 0o600 and mode(home / ".vnqlicookie") == 0o600
    assert sorted(os.listdir(home)) == [".vnqlicookie", ".vnqliurl"]
    # Later requests carry the new cookie.
    assert vnqli("cluster", "info").returncode == 0
    assert rest.requests[1].header("Cookie") == "sid=s3ss10n"


def test_login_with_answers_that_are_not_utf8(vnqli, rest, home):
    # Typed bytes that are not UTF-8 once ended vnqli in the JSON writer
    # before anything was sent; they go as U+FFFD, like every other body.
    rest.reply("{}", cookie="sid=1")
    t = Terminal(vnqli, "login")
    t.expect("Enter URL [https://localhost:4330 if empty]: ")
    t.send(rest.url + "\n")
    t.expect("Enter Username: ")
    t.send(b"al\xe9ce\n")
    t.expect("Enter Password: ")
    t.send(b"p\xff\xfew\n")
    assert t.finish() == 0, t.err
    assert json.loads(rest.requests[0].body) == {"username": "al\ufffdce", "password": "p\ufffd\ufffdw"}


@pytest.mark.parametrize("typed,stored", [
    ("", "https://localhost:4330/"),
    ("{url}", "{url}/"),
    ("{url}/", "{url}/"),
    ("{url}//", "{url}//"),
    ("{url}\r", "{url}/"),
    ("{host}", "https://localhost:4330/"),
    ("ftp", "https://localhost:4330/"),
])
def test_login_url_prompt(vnqli, rest, home, typed, stored):
    url = rest.url.rstrip("/")
    r = vnqli("login", input=typed.format(url=url, host=url[len("http://"):]) + "\n")
    assert (home / ".vnqliurl").read_text() == stored.format(url=url, host="")
    if stored.startswith("https://localhost"):
        # Nothing listens there: the login fails after storing the URL.
        assert r.returncode == 1 and "POST https://localhost:4330/login" in r.err
        assert not (home / ".vnqlicookie").exists()


def test_login_without_a_terminal_goes_on_with_empty_answers(vnqli, rest, home):
    rest.reply("{}", cookie="sid=1")
    r = vnqli("login", input=rest.url + "\n")
    assert r.returncode == 0
    assert r.out == ("Enter URL [https://localhost:4330 if empty]: Enter Username: \n"
                     "Username typed: \n\nEnter Password: \n")
    assert json.loads(rest.requests[0].body) == {"username": "", "password": ""}


@pytest.mark.parametrize("answer,message", [
    (("401 Unauthorized\n", None), "Login refused: 401 Unauthorized"),
    (("{}", None), "Login failed: the server set no session cookie"),
    (("{}", "=novalue"), "Login failed: the server set no session cookie"),
    ((None, None), "POST http://127.0.0.1:"),
])
def test_failed_login_stores_no_cookie(vnqli, rest, home, answer, message):
    rest.reply(answer[0], cookie=answer[1])
    r = vnqli("login", input=rest.url + "\n")
    assert r.returncode == 1
    assert message in r.err
    assert not (home / ".vnqlicookie").exists()
    assert (home / ".vnqliurl").read_text() == rest.url


def test_logout(session, home):
    r = session("logout")
    assert (r.returncode, r.out, r.err) == (0, "", "")
    assert os.listdir(home) == []
    (home / ".vnqliurl").write_text("http://x/")
    r = session("logout")
    assert r.returncode == 1
    assert r.err.endswith(" No active sessions found. Already logged out.\n")
    assert os.listdir(home) == []


def answer_user_create(t, name, first, second, rest_of_answers):
    t.expect("Enter username: ")
    t.send(name + "\n")
    t.expect("Enter password: ")
    t.send(first + "\n")
    t.expect("Verify password: ")
    t.send(second + "\n")
    for question, answer in rest_of_answers:
        t.expect(question)
        t.send(answer + "\n")


def test_user_create_through_a_terminal(session, rest):
    t = Terminal(session, "user", "create")
    answer_user_create(t, "  bob ", "pw1", "pw1", [
        ("Enter real name [None]: ", ""),
        ("Enter email address [None]: ", "bob@example.com"),
        ("Available roles: 0 (view-only), 1 (operator), 2 (admin)\r\nEnter role [0]: ", "3"),
    ])
    for answer in ("admin", " 1 "):
        t.out = b""
        t.expect("Enter role [0]: ")
        t.send(answer + "\n")
    assert t.finish() == 0, t.err
    assert b"pw1" not in t.out
    sent = rest.requests[0]
    assert (sent.method, sent.path) == ("POST", "/users")
    assert json.loads(sent.body, object_pairs_hook=list) == [
        ("username", "bob"), ("password", "pw1"), ("email", "bob@example.com"), ("role", "1")]


@pytest.mark.parametrize("restart_answer,rc,message", [
    ("{}", 0, ""),
    (None, 1, "VNQ REST API has been restarted and cluster security has been enabled."),
])
def test_initial_user_restarts_the_api(session, rest, restart_answer, rc, message):
    rest.reply('{"output": "Initial user created"}')
    rest.reply(restart_answer)
    t = Terminal(session, "user", "create")
    answer_user_create(t, "admin", "pw", "pw", [
        ("Enter real name [None]: ", "Ada"), ("Enter email address [None]: ", ""),
        ("Enter role [0]: ", "")])
    assert t.finish() == rc
    assert t.err.endswith(message + "\n") if message else t.err == ""
    assert [(q.method, q.path, q.body) for q in rest.requests][1] == ("POST", "/restart", b"")
    assert json.loads(rest.requests[0].body, object_pairs_hook=list) == [
        ("username", "admin"), ("password", "pw"), ("realname", "Ada")]


@pytest.mark.parametrize("first,second,message", [
    ("a", "b", "Passwords do not match"),
    ("", "b", "Passwords do not match"),
    ("", "", "Password is empty"),
])
def test_user_create_password_checks(session, rest, first, second, message):
    t = Terminal(session, "user", "create")
    answer_user_create(t, "bob", first, second, [])
    assert t.finish() == 1
    assert t.err.endswith(" " + message + "\n")
    assert rest.requests == []


def test_user_create_role_prompt_at_end_of_input(session, rest):
    t = Terminal(session, "user", "create")
    answer_user_create(t, "bob", "pw", "pw", [("Enter real name [None]: ", ""),
                                              ("Enter email address [None]: ", "")])
    t.expect("Enter role [0]: ")
    t.send("\x04")  # end of input at the terminal
    assert t.finish() == 1
    assert t.err.endswith(" EOF\n") and rest.requests == []


def test_user_create_without_a_terminal(session, rest):
    r = session("user", "create", input=" vnqadmin \n")
    assert r.err.endswith(" vnqadmin user is reserved\n") and r.out == "Enter username: "
    r = session("user", "create", input="VNQADMIN\npw\npw\n")
    assert r.err.endswith(" Error setting password. Please retry\n")
    assert r.returncode == 1 and rest.requests == []


def test_user_create_api_down(session, rest):
    rest.close()
    t = Terminal(session, "user", "create")
    answer_user_create(t, "bob", "pw", "pw", [("Enter real name [None]: ", ""),
                                              ("Enter email address [None]: ", ""),
                                              ("Enter role [0]: ", "2")])
    assert t.finish() == 1
    assert b"VNQ REST API could not be contacted. Please check the system services.\r\n" in t.out
    assert "connection refused" in t.err


def test_user_modify_through_a_terminal(session, rest):
    t = Terminal(session, "user", "modify")
    t.expect("Enter username: ")
    t.send("bob\n")
    t.expect("Enter new password: [press ENTER to skip]")
    t.send("\n")
    for question, answer in (("Enter real name [press ENTER to skip]: ", "Bob B"),
                             ("Enter email address [press ENTER to skip]: ", ""),
                             ("Enter role [press ENTER to skip]: ", "Admin")):
        t.expect(question)
        t.send(answer + "\n")
    assert t.finish() == 0, t.err
    assert b"Verify password" not in t.out
    sent = rest.requests[0]
    assert (sent.method, sent.path) == ("PUT", "/users/bob")
    assert json.loads(sent.body, object_pairs_hook=list) == [
        ("username", "bob"), ("realname", "Bob B"), ("role", "Admin")]


def test_user_modify_password(session, rest):
    t = Terminal(session, "user", "modify")
    t.expect("Enter username: ")
    t.send("bob\n")
    t.expect("Enter new password: [press ENTER to skip]")
    t.send("new1\n")
    t.expect("Verify password: ")
    t.send("new2\n")
    assert t.finish() == 1
    assert t.err.endswith(" Passwords do not match\n") and rest.requests == []
    r = session("user", "modify", input="bob\n")
    assert r.err.endswith(" Error setting password. Please retry\n")
    r = session("user", "modify", input="\n")
    assert r.err.endswith(" username is required\n")
    assert rest.requests == []
