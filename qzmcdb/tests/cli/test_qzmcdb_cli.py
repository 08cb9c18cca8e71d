"""qzmcdb as a black box: argument words in, standard output, standard error
and exit status out.

Every row runs in a temporary directory of its own, inside a private mount
namespace whose /opt is a fresh folder of the row, so the fixed install
paths (the settings file, the log) are the row's own and the machine's are
never read or written. The help texts and the listing are laid out here from
the suite's own transcription of the command set (qzmcdb_commands.py).
"""
import os
import re
import shutil
import sqlite3
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qzmcdb_commands import COMMANDS, HIDDEN, SECTIONS, SWITCHES  # noqa: E402
from unreadable_db import unreadable  # noqa: E402

SOURCE = os.environ.get("QZM_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD = os.environ.get("QZM_BUILD_DIR") or os.path.join(SOURCE, "build")
QZMCDB = os.path.join(BUILD, "bin", "qzmcdb")
ETC = "opt/VNQ/QZM-5/etc"
SETTINGS = ETC + "/.cluster_db.cfg"
SETTINGS_PATH = "/opt/VNQ/QZM-5/etc/.cluster_db.cfg"

RED, GREEN, DEFAULT = "\x1b[31m", "\x1b[32m", "\x1b[39m"


def err(text):
    """An error message as the logger prints it on standard error."""
    return RED + "Error: " + text + "\n" + DEFAULT


def notes(*texts):
    """Verbose notes: the texts on standard output, the colour codes around
    each on standard error."""
    return "".join(t + "\n" for t in texts), (GREEN + DEFAULT) * len(texts)


# --- the help layout, from the transcription -------------------------------

def command_id(word):
    for cid, (name, _, _) in COMMANDS.items():
        if word in (name, name.replace("-", "_")):
            return cid
    return None


def help_line(name, text):
    return "\t" + name.ljust(16) + " " + text + "\n"


def command_help(word):
    name, text, syntax = COMMANDS[command_id(word)]
    return (" Info: \n" + help_line(name, text) + "\n" + " Syntax:\n" +
            "".join("\t" + name + " " + line + "\n" for line in syntax) + "\n")


def switch_line(column, text):
    return "\t" + column.ljust(23) + text + "\n"


def listing():
    out = "qzmcdb: [switches] [command] [<parameters>]\n\ncommands:\n"
    for cid in range(143):
        if cid in HIDDEN:
            continue
        if cid in SECTIONS:
            out += ("" if cid == 0 else "\n") + "\t" + SECTIONS[cid] + "\n\n"
        else:
            out += help_line(*COMMANDS[cid][:2])
    out += "\nswitches:\n"
    return out + "".join(switch_line(c, t) for c, t in SWITCHES)


def test_transcription_counts():
    """The layout above yields the documented listing size."""
    lines = listing().split("\n")
    commands = [l for l in lines if l.startswith("\t") and not l.startswith("\t[") and not l.startswith("\t-")]
    switches = [l for l in lines if l.startswith("\t-")]
    assert (len(commands), len(switches)) == (133, 32)


# --- the runner ------------------------------------------------------------

def good_db(path):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE t (a TEXT)")
    con.commit()
    con.close()


# Inside the row's namespace: bind its /opt, run each set-up command line
# (NUL-separated words in the files pre/NN; the first failure ends the row
# with 99), then the command under test as "qzmcdb".
RUNNER = r"""
mount --bind "$1" /opt && cd "$2" || exit 98
pre=$3
shift 3
for f in "$pre"/*; do
    [ -e "$f" ] || continue
    mapfile -d '' -t words < "$f"
    "$0" "${words[@]}" >/dev/null 2>"$f.err" || { cat "$f.err" >&2; exit 99; }
done
exec -a qzmcdb "$0" "$@"
"""


def run(tmp, argv, files=None, pre=()):
    """Runs qzmcdb with `argv` in tmp/work, /opt being tmp/opt, after the
    command lines `pre` (each must give 0). `files` maps paths relative to
    tmp to their content (text), or to good_db."""
    opt = os.path.join(tmp, "opt")
    os.makedirs(os.path.join(tmp, ETC), exist_ok=True)
    os.makedirs(os.path.join(tmp, "opt/VNQ/QZM-5/log"), exist_ok=True)
    os.makedirs(os.path.join(tmp, "work"), exist_ok=True)
    for rel, content in (files or {}).items():
        path = os.path.join(tmp, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if content is good_db:
            good_db(path)
        else:
            with open(path, "w") as f:
                f.write(content)
    predir = os.path.join(tmp, "pre")
    shutil.rmtree(predir, ignore_errors=True)
    os.makedirs(predir)
    for i, words in enumerate(pre):
        with open(os.path.join(predir, "%03d" % i), "wb") as f:
            f.write(b"".join(w.encode() + b"\0" for w in words))
    p = subprocess.run(["unshare", "--mount", "--map-root-user", "--", "bash", "-c", RUNNER,
                        QZMCDB, opt, os.path.join(tmp, "work"), predir] + argv,
                       capture_output=True, timeout=120)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def tree(tmp, rel="work"):
    """The files under tmp/rel, with their contents."""
    out = {}
    base = os.path.join(tmp, rel)
    for root, _, names in os.walk(base):
        for n in names:
            p = os.path.join(root, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, base)] = f.read().decode(errors="replace")
    return out


@pytest.fixture(scope="session", autouse=True)
def namespaces_work(tmp_path_factory):
    if not os.path.exists(QZMCDB):
        pytest.skip("qzmcdb is not built")
    probe = subprocess.run(["unshare", "--mount", "--map-root-user", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("private mount namespaces are not available here")


# --- the table ---------------------------------------------------------------

NOT_VALID = " qzmcdb.db is NOT a valid SQLite database file\n"
VERSION = re.compile(
    r" qzmcdb release    : 3\.4\.6\n"
    r" qzmcdb build date : [A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d\n"
    r" qzmcdb source id  : [0-9a-f]{40}\n"
    r"- - - - - - - - - - - - - - - - - - - - -\n"
    r" sqlite release    : 3\.\d+\.\d+\n"
    r" sqlite source id  : \S.*\n\Z")
SETTINGS_NOTES = ("No -t flag found,\n\tattempting to read settings from '" + SETTINGS_PATH + "' ...",
                  "WARNING: cannot locate the settings file " + SETTINGS_PATH)


BOOTSTRAP = re.compile(
    r"# Created [A-Z][a-z]{2} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+ by QZM-5 config_dbName\n#\n"
    r"# This configuration files was created as a bare minimum so QZM-5 will run and\n"
    r"# accept commands on its request port\. but do nothing else\.\n"
    r"# This configuration file is used to set QZM-5 into a disabled, but running\n"
    r"# state\.\n#\nCLUSTER_NAME Ready_For_Cluster_Configuration\nMACHINE_BOOTSTRAP\n")


def error_list(out):
    lines = out.split("\n")
    return (lines[0] == "Error codes list:" and lines[-1] == "" and len(lines) == 62 and
            all(re.fullmatch("\t%d\t:= .+" % i, lines[i + 1]) for i in range(60)) and
            lines[1] == "\t0\t:= OK" and lines[60] == "\t59\t:= Address family is IPv6")


def row(name, argv, rc, out="", errs="", files=None, after=None):
    """One case: `out` is text, a compiled pattern or a predicate; `after`
    maps paths relative to the row's directory to their expected content
    (None: absent); the key "work" stands for the whole working directory."""
    return pytest.param(argv, rc, out, errs, files or {}, after or {}, id=name)


v_out, v_err = notes("Verbose level set to 1", *SETTINGS_NOTES)
v3_out, v3_err = notes("Verbose level set to 1", "Verbose level set to 2", "Verbose level set to 3")
t_out, t_err = notes("Verbose level set to 1", "Enabled properties timestamp printing")
w_out, w_err = notes("Verbose level set to 1", "Writing options to settings file ...",
                     "info: -c flag detected: settings file path changed to 's.cfg'")

ROWS = [
    # no command, unknown words
    row("no-command", [], 5, listing(), err("no command detected")),
    row("unknown-word", ["-t", "x.db", "foo"], 2, "", err("the command 'foo' is unrecognised")),
    row("hyphen-event-notify", ["-t", "x.db", "ga-en"], 2, "", err("the command 'ga-en' is unrecognised")),
    row("mixed-spelling", ["-t", "x.db", "hg-id_net"], 2, "", err("the command 'hg-id_net' is unrecognised")),
    row("capitals", ["-t", "x.db", "GA-NAME"], 2, "", err("the command 'GA-NAME' is unrecognised")),
    row("negative-number-is-positional", ["-t", "x.db", "-5"], 2, "", err("the command '-5' is unrecognised")),
    row("empty-word", ["-t", "x.db", ""], 5, listing(), err("no command detected")),
    # help of one command
    row("help-underscore", ["-H", "ga_name"], 0, command_help("ga-name")),
    row("help-event-notify", ["-H", "ga_en"], 0, command_help("ga_en")),
    row("help-id-net-underscore", ["-H", "hg_id_net"], 0, command_help("hg-id-net")),
    row("help-unknown", ["-H", "foo"], 2, "", err("cannot find command 'foo'")),
    row("help-long", ["--help", "gr-name"], 0, command_help("gr-name")),
    row("help-long-equals", ["--help=gr-name"], 0, command_help("gr-name")),
    row("help-long-prefix", ["--hel", "vw"], 0, command_help("vw")),
    row("help-stops-later-switches", ["-H", "gr-name", "-E"], 0, command_help("gr-name")),
    # the act-and-exit listings
    row("error-list", ["-E"], 0, error_list),
    row("version", ["-V"], 0, VERSION),
    row("version-then-errors", ["-V", "-E"], 0, VERSION),
    row("errors-then-version", ["-E", "-V"], 0, error_list),
    # verbose levels and silence
    row("verbose-settings-notes", ["-v", "valid-db"], 23, v_out + NOT_VALID, v_err),
    row("verbose-long-resets-to-one", ["-v", "-v", "-v", "--verbose", "-t", "x.db", "valid-db"], 23,
        v3_out + " x.db is NOT a valid SQLite database file\n", v3_err),
    row("verbose-five-times",
        ["-v", "-v", "-v", "-v", "-v", "-t", "x.db", "-Z", "valid-db"], 23,
        lambda o: o.startswith("".join("Verbose level set to %d\n" % n for n in (1, 2, 3, 4, 4)) +
                               "Unknown option 63\n"),
        lambda e: e.startswith((GREEN + DEFAULT) * 5 + "qzmcdb: invalid option -- 'Z'\n" + GREEN + DEFAULT)),
    row("brief-clears", ["-v", "-b", "-t", "x.db", "valid-db"], 23,
        "Verbose level set to 1\n x.db is NOT a valid SQLite database file\n", GREEN + DEFAULT),
    row("brief-long-clears", ["-v", "--brief", "-t", "x.db", "valid-db"], 23,
        "Verbose level set to 1\n x.db is NOT a valid SQLite database file\n", GREEN + DEFAULT),
    row("note-after-verbose", ["-v", "-T", "-t", "x.db", "valid-db"], 23,
        t_out + " x.db is NOT a valid SQLite database file\n", t_err),
    row("note-before-verbose", ["-T", "-v", "-t", "x.db", "valid-db"], 23,
        "Verbose level set to 1\n x.db is NOT a valid SQLite database file\n", GREEN + DEFAULT),
    row("silent", ["-s", "-t", "x.db", "foo"], 2),
    row("silent-long", ["--quiet", "-t", "x.db", "valid-db"], 23),
    row("silent-no-command", ["-s"], 5),
    row("silent-keeps-parser-complaint", ["-s", "valid-db", "-t"], 23, "",
        "qzmcdb: option requires an argument -- 't'\n"),
    # value-taking switches and the positional scan
    row("value-switch-last", ["valid-db", "-t"], 23, NOT_VALID,
        "qzmcdb: option requires an argument -- 't'\n"),
    row("unknown-switch-goes-on", ["-Z", "-t", "g.db", "valid-db"], 0,
        " g.db is a valid SQLite database file\n", "qzmcdb: invalid option -- 'Z'\n", {"work/g.db": good_db}),
    row("long-equals", ["--file=g.db", "valid-db"], 0, " g.db is a valid SQLite database file\n", "",
        {"work/g.db": good_db}),
    row("long-next-word", ["--file", "g.db", "valid-db"], 0, " g.db is a valid SQLite database file\n", "",
        {"work/g.db": good_db}),
    row("long-prefix-next-word", ["--fi", "g.db", "valid-db"], 0, " g.db is a valid SQLite database file\n",
        "", {"work/g.db": good_db}),
    row("long-prefix-equals", ["valid-db", "--fil=g.db"], 0, " g.db is a valid SQLite database file\n",
        "", {"work/g.db": good_db}),
    row("short-joined", ["-tg.db", "valid-db"], 0, " g.db is a valid SQLite database file\n", "",
        {"work/g.db": good_db}),
    row("short-cluster", ["-vbt", "g.db", "valid-db"], 0,
        "Verbose level set to 1\n g.db is a valid SQLite database file\n",
        GREEN + DEFAULT, {"work/g.db": good_db}),
    row("switch-after-command", ["valid-db", "-n", "node1", "-t", "g.db"], 0,
        " g.db is a valid SQLite database file\n", "", {"work/g.db": good_db}),
    row("ambiguous-prefix-takes-no-value", ["--no", "x", "valid-db"], 2, "",
        "qzmcdb: option '--no' is ambiguous; possibilities: '--node' '--nodes'\n" +
        err("the command 'x' is unrecognised")),
    row("double-dash-ends-switches", ["-t", "x.db", "--", "-n"], 2, "", err("the command '-n' is unrecognised")),
    row("t-empty-value-means-default", ["-t", "", "valid-db"], 23,
        " qzmcdb.db is NOT a valid SQLite database file\n"),
    # valid-db: never creates the file it checks
    row("valid-missing-default", ["valid-db"], 23, NOT_VALID, "", None, {"work": {}}),
    row("valid-empty-file", ["-t", "e.db", "valid-db"], 0, " e.db is a valid SQLite database file\n", "",
        {"work/e.db": ""}, {"work": {"e.db": ""}}),
    row("valid-text-file", ["-t", "t.db", "valid-db"], 23, " t.db is NOT a valid SQLite database file\n", "",
        {"work/t.db": "not a database\n" * 40}),
    row("valid-good-file", ["-t", "g.db", "valid-db"], 0, " g.db is a valid SQLite database file\n", "",
        {"work/g.db": good_db}),
    row("valid-directory", ["-t", "/opt", "valid-db"], 23, " /opt is NOT a valid SQLite database file\n"),
    # the settings file and -t
    row("settings-path", ["valid-db"], 0, " g.db is a valid SQLite database file\n", "",
        {"work/g.db": good_db, SETTINGS: "# comment\n\nDATABASE_PATH x.db\nDATABASE_PATH g.db\n"}),
    row("settings-ignored-with-t", ["-t", "x.db", "valid-db"], 23,
        " x.db is NOT a valid SQLite database file\n", "", {SETTINGS: "DATABASE_PATH g.db\n"}),
    row("settings-key-without-value", ["valid-db"], 23, NOT_VALID,
        err("[" + SETTINGS_PATH + "] DATABASE_PATH defined with no value"), {SETTINGS: "DATABASE_PATH\n"}),
    # -W, -c and -t in their orders
    row("write-settings", ["-t", "/x/db", "-W"], 0, "", "", None,
        {SETTINGS: "DATABASE_PATH /x/db\n"}),
    row("write-settings-relative", ["--file", "rel.db", "-W", "-t", "/other"], 0, "", "", None,
        {SETTINGS: re.compile(r"DATABASE_PATH /\S+/work/rel\.db\n")}),
    row("write-settings-c", ["-v", "-t", "/x/db", "-c", "s.cfg", "-W"], 0, w_out, w_err, None,
        {"work/s.cfg": "DATABASE_PATH /x/db\n", SETTINGS: None}),
    row("write-settings-t-after", ["-W", "-t", "/x/db"], 8, "", err("-t flag not specified"), None,
        {SETTINGS: None}),
    row("write-settings-c-after", ["-t", "/x/db", "-W", "-c", "s.cfg"], 0, "", "", None,
        {SETTINGS: "DATABASE_PATH /x/db\n", "work/s.cfg": None}),
    row("write-settings-replaces", ["-t", "new.db", "-W"], 0, "", "", {SETTINGS: "DATABASE_PATH old.db\n#x\n"},
        {SETTINGS: re.compile(r"DATABASE_PATH /\S+/work/new\.db\n")}),
    # A relative path is stored as the folder of the run names it, and a
    # run from elsewhere finds that database, not a new one of its own.
    row("write-settings-dot-dot", ["-t", "../work/./x.db", "-W"], 0, "", "", None,
        {SETTINGS: re.compile(r"DATABASE_PATH /\S+/work/x\.db\n")}),
    # A path the settings line cannot hold (a blank cuts it, a line break
    # starts a second setting) is refused, and the file stays as it was.
    row("write-settings-blank", ["-t", "/x/my db", "-W"], 35, "",
        err("The database path '/x/my db' cannot be saved in the settings file: it holds a blank or a line break"),
        {SETTINGS: "DATABASE_PATH /x/old.db\n"}, {SETTINGS: "DATABASE_PATH /x/old.db\n"}),
    row("write-settings-line-break", ["-t", "/x/db\nDATABASE_PATH /y/db", "-W"], 35, "",
        lambda e: "cannot be saved in the settings file" in e, None, {SETTINGS: None}),
    row("write-settings-relative-in-a-folder-with-a-blank", ["-t", "../my dir/x.db", "-W"], 35, "",
        lambda e: "/my dir/x.db' cannot be saved in the settings file" in e, None, {SETTINGS: None}),
    row("write-settings-tab-is-kept", ["-t", "/x/a\tb.db", "-W"], 0, "", "", None,
        {SETTINGS: "DATABASE_PATH /x/a\tb.db\n"}),
    row("write-settings-no-dir", ["-t", "/x/db", "-c", "nodir/s.cfg", "-W"], 14, "",
        err("failed to open file for writing: No such file or directory"), None, {"work": {}}),
    row("write-settings-directory", ["-t", "/x/db", "-c", ".", "-W"], 14, "",
        err("failed to open file for writing: Is a directory"), None, {"work": {}}),
    row("bootstrap", ["-B"], 0, "", "", None, {"work/config": BOOTSTRAP}),
    row("bootstrap-stops-later-switches", ["-B", "-E"], 0, "", "", None, {"work/config": BOOTSTRAP}),
    row("bootstrap-replaces", ["-t", "x.db", "-B"], 0, "", "", {"work/config": "old\n"}, {"work/config": BOOTSTRAP}),
    row("bootstrap-cannot-write", ["-B"], 14, "", lambda e: e.startswith(RED + "Error: "),
        {"work/config/x": ""}, {"work/config/x": ""}),
    row("write-settings-unknown-after", ["-t", "/x/db", "-W", "-Z"], 0, "", "", None,
        {SETTINGS: "DATABASE_PATH /x/db\n"}),
]


def matches(expected, actual):
    if callable(expected):
        return expected(actual)
    if isinstance(expected, re.Pattern):
        return expected.fullmatch(actual) is not None
    return expected == actual


@pytest.mark.parametrize("argv,rc,out,errs,files,after", ROWS)
def test_row(tmp_path, argv, rc, out, errs, files, after):
    status, stdout, stderr = run(str(tmp_path), argv, files)
    assert matches(out, stdout), stdout
    assert matches(errs, stderr), stderr
    assert status == rc
    for rel, content in after.items():
        if rel == "work":
            assert tree(str(tmp_path)) == content
        elif content is None:
            assert not os.path.exists(os.path.join(str(tmp_path), rel))
        else:
            with open(os.path.join(str(tmp_path), rel)) as f:
                assert matches(content, f.read())


@pytest.mark.parametrize("word", [w for w, _, _ in COMMANDS.values()])
def test_help_of_every_command(tmp_path, word):
    status, stdout, stderr = run(str(tmp_path), ["-H", word])
    assert (status, stdout, stderr) == (0, command_help(word), "")


def test_settings_name_the_database_the_run_opens_through_a_link(tmp_path):
    """'<link>/..' is the parent of the link's target to the kernel, not the
    folder that holds the link: the saved path names the database that the
    same -t opens (written by a first run, read by the next), while a link
    on the rest of the path is kept as written."""
    tmp = str(tmp_path)
    real = os.path.realpath(tmp)
    os.makedirs(os.path.join(tmp, "real", "deep"))
    os.makedirs(os.path.join(tmp, "work"))
    os.symlink(os.path.join(real, "real", "deep"), os.path.join(tmp, "work", "link"))
    for given, saved in (("link/../x.db", "real/x.db"), (os.path.join(real, "work", "link", "..", "x.db"), "real/x.db"),
                         ("link/x.db", "work/link/x.db"), ("link/../link/x.db", "real/link/x.db")):
        assert run(tmp, ["-t", given, "-W"])[0] == 0, given
        with open(os.path.join(tmp, SETTINGS)) as f:
            assert f.read() == "DATABASE_PATH %s\n" % os.path.join(real, saved), given


def test_argument_log_masks_secret_values(tmp_path):
    """With debug logging on, the argument words reach the log, but not the
    values stored under a secret key (nor a secret default of a read)."""
    log = os.path.join(str(tmp_path), "opt/VNQ/QZM-5/log/qzmcdb.log")
    run(str(tmp_path), ["-l", "-t", "x.db", "create", "kxtoken_a", "s3cret-1", "a description"])
    run(str(tmp_path), ["-l", "-t", "x.db", "-g", "update", "plain#visible", "prop_noti_x#s3cret-2#desc"])
    run(str(tmp_path), ["-l", "-t", "x.db", "read", "prop_ADS_HPw", "-Ds3cret-3"])
    run(str(tmp_path), ["-l", "-t", "x.db", "read", "prop_ADS_IDw", "-D", "s3cret-4"])
    run(str(tmp_path), ["-l", "-t", "x.db", "create", "ordinary", "shown-value"])
    # The verbose notes of a run mask them as well.
    run(str(tmp_path), ["-l", "-v", "-t", "x.db", "-D", "s3cret-5", "read", "kxtoken_w"])
    run(str(tmp_path), ["-l", "-vvv", "-t", "x.db", "create", "kxtoken_v", "s3cret-6"])
    run(str(tmp_path), ["-l", "-v", "-t", "x.db", "-D", "plain-default", "read", "plain_w"])
    with open(log) as f:
        text = f.read()
    assert "s3cret" not in text
    assert "default write mode enabled [default = ****]" in text
    assert "default write mode enabled [default = plain-default]" in text
    for line in ("argv[6] = ****", "argv[7] = a description", "argv[6] = plain#visible",
                 "argv[7] = prop_noti_x#****#desc", "argv[6] = -D****", "argv[7] = ****", "argv[6] = shown-value"):
        assert "CDB_CLI::cmd_line(): " + line + "\n" in text, line


# --- the command families ----------------------------------------------------
#
# Each case runs its set-up commands, then the command under test, on the
# database c.db of its working directory; `sql` is read back with the sqlite3
# command line, never through qzmcdb.

def sqlite3_cli(db, query):
    p = subprocess.run(["sqlite3", db, query], capture_output=True, timeout=60)
    return p.stdout.decode(errors="replace")


# A database that exists and holds one property: an "unset" read answers
# from it (reads of a missing file are a case of their own, with the
# databases that cannot be read).
PROP_ONLY = ["create", "k", "v"]


def frow(name, pre, argv, rc, out="", errs="", sql=None, after=None):
    """`pre` commands must each give 0; `sql` is (query, expected output);
    `after` maps files of the working directory to their expected content
    (text, pattern or predicate; None: the file must not exist)."""
    return pytest.param(pre, argv, rc, out, errs, sql, after or {}, id=name)


# (add word, value words, text the read prints, column of the table global)
GLOBALS = [
    ("ga-name", ["clus"], "clus", "cluster_name"),
    ("ga-desc", ["a cluster"], "a cluster", "cluster_description"),
    ("ga-ident", ["east4711"], "east4711", "cluster_ident"),
    ("ga-bo", ["5,2,60"], "5,2,60", "disc_hb_backoff"),
    ("ga-pt", ["2"], "2", "poll_time"),
    ("ga-rt", ["1"], "1", "realtime"),
    ("ga_en", ["/bin/notify"], "/bin/notify", "event_notify"),
    ("ga-ipd", ["3,2"], "3,2", "ip_device"),
    ("ga-fcd", ["4,1"], "4,1", "fc_device"),
    ("ga-hto", ["11"], "11", "heartbeat_timeout"),
    ("ga-nc", ["1"], "1", "net_cipher"),
]


def global_rows():
    rows = []
    for add, words, shown, column in GLOBALS:
        rem, read = "gr" + add[2:], "gg" + add[2:]
        query = "SELECT %s FROM global;" % column
        rows += [
            frow(add, [], [add] + words, 0, sql=(query, shown + "\n")),
            frow(read, [[add] + words], [read], 0, shown + "\n"),
            frow(read + "-unset", [PROP_ONLY], [read], 3),
            frow(rem, [[add] + words], [rem], 0, sql=(query, "\n")),
            frow(add + "-no-argument", [], [add], 4, command_help(add)),
            frow(add + "-twice", [[add] + words], [add] + words, 28, "",
                 lambda e: e.startswith(RED + "Error: Failed to write "), (query, shown + "\n")),
        ]
    return rows


NOT_NUMBER = [frow(w + "-not-a-number", [["ga-name", "x"]], [w, "abc"], 52, "",
                   err("cannot convert 'abc' to an integer"), ("SELECT %s FROM global;" % column, "\n"))
              for w, column in (("ga-pt", "poll_time"), ("ga-rt", "realtime"), ("ga-hto", "heartbeat_timeout"),
                                ("ga-nc", "net_cipher"))]

GLOBAL_ROWS = global_rows() + NOT_NUMBER + [
    frow("ga-name-first-word-only", [], ["ga-name", "one", "two"], 0,
         sql=("SELECT cluster_name FROM global;", "one\n")),
    frow("ga_name-underscore", [], ["ga_name", "u"], 0, sql=("SELECT cluster_name FROM global;", "u\n")),
    frow("gr-name-unset", [["ga-desc", "d"]], ["gr-name"], 22, "",
         err("Failed to remove cluster name value [The value may not exist]")),
    frow("gr-name-no-database", [], ["gr-name"], 13, "", err("Database file 'c.db' not found"), after={"c.db": None}),
    frow("ga-bo-three-words", [], ["ga-bo", "5", "2", "60"], 0, sql=("SELECT disc_hb_backoff FROM global;", "5,2,60\n")),
    frow("ga-bo-two-words", [["ga-name", "x"]], ["ga-bo", "5", "2"], 4, command_help("ga-bo"),
         sql=("SELECT disc_hb_backoff FROM global;", "\n")),
    frow("ga-bo-joined-and-one", [], ["ga-bo", "5,2", "60"], 4, command_help("ga-bo")),
    frow("ga-bo-not-numbers", [], ["ga-bo", "a,b,c"], 52, "", err("cannot convert 'a' to an integer")),
    frow("ga-ipd-two-words", [], ["ga-ipd", "2", "3"], 0, sql=("SELECT ip_device FROM global;", "2,3\n")),
    frow("ga-ipd-one-number", [], ["ga-ipd", "2"], 4, command_help("ga-ipd")),
    frow("ga-fcd-two-words", [], ["ga-fcd", "7", "8"], 0, sql=("SELECT fc_device FROM global;", "7,8\n")),
    frow("ga-pt-trailing-text", [], ["ga-pt", "12abc"], 52, "", err("cannot convert '12abc' to an integer")),
    frow("ga-rt-hex", [], ["ga-rt", "0x10"], 52, "", err("cannot convert '0x10' to an integer"), after={"c.db": None}),
    # Numbers the daemon's configuration would refuse are never stored.
    frow("ga-pt-negative", [["ga-name", "x"]], ["ga-pt", "-5"], 52, "", err("'-5' is not a poll time between 1 and 20"),
         sql=("SELECT poll_time FROM global;", "\n")),
    frow("ga-pt-high", [], ["ga-pt", "21"], 52, "", err("'21' is not a poll time between 1 and 20")),
    frow("ga-pt-edges", [["ga-pt", "1"], ["gr-pt"]], ["ga-pt", "20"], 0, sql=("SELECT poll_time FROM global;", "20\n")),
    frow("ga-rt-low", [], ["ga-rt", "-2"], 52, "", err("'-2' is not a realtime priority between -1 and 24")),
    frow("ga-rt-edges", [["ga-rt", "24"], ["gr-rt"]], ["ga-rt", "-1"], 0, sql=("SELECT realtime FROM global;", "-1\n")),
    frow("ga-hto-negative", [], ["ga-hto", "-1"], 52, "", err("'-1' is not a heartbeat timeout between 1 and 2147483647")),
    frow("ga-hto-zero", [], ["ga-hto", "0"], 52, "", err("'0' is not a heartbeat timeout between 1 and 2147483647")),
    frow("ga-nc-negative", [], ["ga-nc", "-7"], 52, "", err("'-7' is not a network cipher setting between 0 and 1")),
    frow("ga-nc-two", [], ["ga-nc", "2"], 52, "", err("'2' is not a network cipher setting between 0 and 1")),
    frow("ga-nc-off", [], ["ga-nc", "0"], 0, sql=("SELECT net_cipher FROM global;", "0\n")),
    frow("gg-name-silent", [["ga-name", "quiet"]], ["-s", "gg-name"], 0),
    frow("gg-name-silent-unset", [PROP_ONLY], ["-s", "gg-name"], 3),
]

HB = "SELECT type, source_node, destination_node, via_path, service_tag, id FROM heartbeats ORDER BY rowid;"
DISC_LIST = ("\n\nFound 1 disc heartbeats on A\n\nSource: A\n\tDestination\t: %B\n"
             "\tVia Path\t: \"/dev/rdsk/c1:d\"\n\tRead Block\t: 200\n\tWrite Block\t: 300\n\tService Tag\t: svc1\n")
LINK_L1 = ("\n  Found 1 heartbeat(s) for link ID L1\n\n    [1]\n\tType\t\t: NET_4\n\tSource\t\t: A\n"
           "\tDestination\t: B\n\tPath\t\t: -\n\tService Tag\t: -\n\n")

HEARTBEAT_ROWS = [
    frow("hg-nodes-empty", [PROP_ONLY], ["hg-nodes"], 3),
    frow("hg-nodes", [["ha-net", "A", "B"], ["ha-net", "C", "A"]], ["hg-nodes"], 0, "A\nC\n"),
    frow("ha-net", [], ["ha-net", "A", "B"], 0, sql=(HB, "NET_4|A|B|||\n")),
    frow("ha-net-ipv6-via", [], ["-x", "ha-net", "A", "B", "fd00::9"], 0, sql=(HB, "NET_6|A|B|fd00::9||\n")),
    frow("ha-net-pair", [], ["-p", "ha-net", "A", "B"], 0, sql=(HB, "NET_4|A|B|||\nNET_4|B|A|||\n")),
    frow("ha-net-d-wins", [], ["-d", "10.1.1.1", "ha-net", "A", "B", "10.2.2.2"], 0,
         sql=(HB, "NET_4|A|B|10.1.1.1||\n")),
    frow("ha-net-missing", [], ["ha-net", "A"], 4, command_help("ha-net"), sql=(HB, "")),
    frow("ha-net-bulk-refuses-words", [], ["-N", "a,b,c", "-P", "L", "ha-net", "X", "Y"], 4, command_help("ha-net"),
         err("with a list of nodes (-N), 'ha-net' takes no node word - 'X' and what follows it would be misread or "
             "dropped")),
    frow("ha-net-bulk-pair", [], ["-p", "-N", "a,b", "ha-net"], 0, sql=(HB, "NET_4|a|b|||\nNET_4|b|a|||\n")),
    frow("ha-net-bulk-one-node", [], ["-N", "a", "ha-net"], 4, command_help("ha-net")),
    frow("ha-net-bulk-first-failure", [["ha-net", "a", "b"]], ["-N", "a,b,c", "ha-net"], 28, "",
         lambda e: e.startswith(RED + "Error: Failed to write NET_4 heartbeat from a to b"),
         (HB, "NET_4|a|b|||\nNET_4|b|c|||\n")),
    frow("hr-net", [["ha-net", "A", "B"], ["ha-net", "A", "C"]], ["hr-net", "A", "B"], 0,
         sql=(HB, "NET_4|A|C|||\n")),
    frow("hr-net-family", [["-x", "ha-net", "A", "B"]], ["-w", "hr-net", "A", "B"], 22,
         "", lambda e: e.startswith(RED + "Error: "), (HB, "NET_6|A|B|||\n")),
    frow("hr-net-all-of-source", [["ha-net", "A", "B"], ["ha-net", "C", "B"], ["ha-serial", "A", "B", "/dev/t"]],
         ["-a", "hr-net", "A"], 0, sql=(HB, "NET_4|C|B|||\nSERIAL|A|B|/dev/t||\n")),
    frow("hr-net-all", [["ha-net", "A", "B"], ["ha-net", "C", "B"]], ["-a", "hr-net"], 0, sql=(HB, "")),
    frow("hr-net-bulk", [["-N", "a,b,c", "ha-net"]], ["-N", "a,c", "hr-net"], 0,
         sql=(HB, "NET_4|a|b|||\nNET_4|b|c|||\n")),
    frow("hg-net", [["ha-net", "A", "B"], ["-x", "ha-net", "A", "C"]], ["hg-net", "A"], 0, "NET_4 %B\nNET_6 %C\n"),
    frow("hg-net-every-node", [["ha-net", "A", "B"], ["ha-net", "C", "B"]], ["hg-net"], 0, "NET_4 %B\nNET_4 %B\n"),
    frow("hg-net-last-node-without", [["ha-net", "A", "B"], ["ha-serial", "C", "B", "/dev/t"]], ["hg-net"], 0,
         "NET_4 %B\n"),
    frow("hg-net-none", [["ha-serial", "C", "B", "/dev/t"]], ["hg-net"], 3),
    frow("hl-net", [["ha-net", "A", "B"], ["ha-serial", "C", "B", "/dev/t"]], ["hl-net"], 0,
         "\n\nFound 1 net heartbeats on A\n\nSource: A\n\tDestination\t: %B\n\tVia Path\t: -\n\tIP Type\t\t: IPv4\n"
         "\n\nFound 0 net heartbeats on C\n"),
    frow("ha-serial", [], ["ha-serial", "A", "B", "/dev/term/a"], 0, sql=(HB, "SERIAL|A|B|/dev/term/a||\n")),
    frow("ha-serial-d-needs-third-word", [], ["-d", "/dev/term/b", "ha-serial", "A", "B"], 4,
         command_help("ha-serial"), sql=(HB, "")),
    frow("ha-serial-d-wins", [], ["-d", "/dev/term/b", "ha-serial", "A", "B", "/dev/term/a"], 0,
         sql=(HB, "SERIAL|A|B|/dev/term/b||\n")),
    frow("ha-serial-bulk", [], ["-d", "/dev/t", "-N", "a,b,c", "ha-serial"], 0,
         sql=(HB, "SERIAL|a|b|/dev/t||\nSERIAL|a|c|/dev/t||\nSERIAL|b|c|/dev/t||\n")),
    frow("ha-serial-bulk-needs-d", [], ["-N", "a,b", "ha-serial"], 4, command_help("ha-serial")),
    frow("hr-serial-pair", [["-p", "ha-serial", "A", "B", "/dev/t"]], ["-p", "hr-serial", "A", "B", "/dev/t"], 0,
         sql=(HB, "")),
    frow("hr-serial-all", [["ha-serial", "A", "B", "/dev/t"], ["ha-net", "A", "B"]], ["-a", "hr-serial", "A"], 0,
         sql=(HB, "NET_4|A|B|||\n")),
    frow("hg-serial", [["ha-serial", "A", "B", "/dev/term/a"]], ["hg-serial", "A"], 0, "SERIAL %B /dev/term/a\n"),
    frow("hl-serial", [["ha-serial", "A", "B", "/dev/term/a"]], ["hl-serial", "A"], 0,
         "\n\nFound 1 serial heartbeats on A\n\nSource: A\n\tDestination\t: %B\n\tVia Path\t: /dev/term/a\n"),
    frow("ha-disc-colon-device", [], ["ha-disc", "A", "B", "/dev/rdsk/c1:d:200:300", "svc1"], 0,
         sql=("SELECT type, source_node, destination_node, via_path, service_tag FROM heartbeats;",
              "DISC|A|B|/dev/rdsk/c1:d:200:300|svc1\n")),
    frow("ha-disc-pair-swaps-blocks", [], ["-p", "ha-disc", "A", "B", "/dev/d0:200:300"], 0,
         sql=("SELECT source_node, via_path FROM heartbeats ORDER BY rowid;", "A|/dev/d0:200:300\nB|/dev/d0:300:200\n")),
    frow("ha-disc-S-wins", [], ["-S", "svcS", "ha-disc", "A", "B", "/dev/d0:1:2", "svc4"], 0,
         sql=("SELECT service_tag FROM heartbeats;", "svcS\n")),
    frow("ha-disc-no-blocks", [], ["ha-disc", "A", "B", "/dev/d0:200"], 4,
         command_help("ha-disc"),
         err("Invalid path provided - expected syntax <device path>:<read block>:<write block>")),
    frow("ha-disc-bulk", [], ["-d", "/dev/d0:1:2", "-S", "s", "-N", "a,b", "ha-disc"], 0,
         sql=("SELECT source_node, destination_node, via_path, service_tag FROM heartbeats;", "a|b|/dev/d0:1:2|s\n")),
    frow("hr-disc", [["ha-disc", "A", "B", "/dev/d0:1:2", "s"]], ["hr-disc", "A", "B", "/dev/d0:1:2", "s"], 0,
         sql=(HB, "")),
    frow("hr-disc-all-form-is-positional", [["ha-disc", "A", "B", "/dev/d0:1:2"]], ["-a", "hr-disc", "A"], 4,
         command_help("hr-disc"),
         err("Invalid path provided - expected syntax <device path>:<read block>:<write block>")),
    frow("hg-disc", [["ha-disc", "A", "B", "/dev/rdsk/c1:d:200:300", "svc1"]], ["hg-disc", "A"], 0,
         "DISC %B \"/dev/rdsk/c1:d\":200:300 TAG svc1\n"),
    frow("hl-disc", [["ha-disc", "A", "B", "/dev/rdsk/c1:d:200:300", "svc1"]], ["hl-disc"], 0, DISC_LIST),
    frow("hr-srv", [["ha-disc", "A", "B", "/dev/d0:1:2", "s1"], ["ha-disc", "A", "C", "/dev/d1:1:2", "s2"]],
         ["hr-srv", "s1"], 0, sql=("SELECT service_tag FROM heartbeats;", "s2\n")),
    frow("hr-srv-missing", [], ["hr-srv"], 4, command_help("hr-srv")),
    frow("hl-link-one", [["-P", "L1", "ha-net", "A", "B"], ["-P", "L2", "ha-net", "A", "C"]], ["hl-link", "L1"], 0,
         LINK_L1),
    frow("hl-link-P-wins", [["-P", "L1", "ha-net", "A", "B"], ["-P", "L2", "ha-net", "A", "C"]],
         ["-P", "L1", "hl-link", "L2"], 0, LINK_L1),
    frow("hl-link-every", [["-P", "L1", "ha-net", "A", "B"], ["-P", "L2", "ha-net", "A", "C"]], ["hl-link"], 0,
         LINK_L1[:-1] + "\n - - - - - - - - - - - - - - - - - - - - -\n" +
         LINK_L1.replace("L1", "L2").replace("B\n", "C\n")),
    frow("hl-ids", [["-P", "L1", "ha-net", "A", "B"], ["-P", "L2", "ha-net", "A", "C"]], ["hl-ids"], 0, "L1\nL2\n"),
    frow("hl-ids-none", [PROP_ONLY], ["hl-ids"], 3),
    frow("hr-link", [["-P", "L1", "ha-net", "A", "B"], ["-P", "L2", "ha-net", "A", "C"]], ["hr-link", "L1"], 0,
         sql=(HB, "NET_4|A|C|||L2\n")),
    frow("hg-id-net", [["-P", "L1", "ha-net", "A", "B"]], ["hg-id-net", "A", "B"], 0, "L1\n"),
    frow("hg-id-net-no-link", [["ha-net", "A", "B"]], ["hg-id-net", "A", "B"], 40, "",
         err("No link found for network heartbeat with parameters provided")),
    frow("hg-id-net-none", [PROP_ONLY], ["hg-id-net", "A", "B"], 40, "",
         err("No network heartbeat found based on provided arguments")),
    frow("hg-id-net-missing", [PROP_ONLY], ["hg-id-net", "A"], 4, command_help("hg-id-net")),
    frow("hg-id-serial", [["-P", "S1", "ha-serial", "A", "B", "/dev/t"]], ["hg-id-serial", "A", "B", "/dev/t"], 0,
         "S1\n"),
    frow("hg-id-serial-none", [PROP_ONLY], ["hg-id-serial", "A", "B", "/dev/t"], 40, "",
         err("No serial heartbeat found based on provided arguments")),
    frow("hg-id-disc", [["-P", "D1", "ha-disc", "A", "B", "/dev/d:1:2", "s"]], ["hg-id-disc", "A", "B", "/dev/d:1:2", "s"],
         0, "D1\n"),
    frow("hg-id-disc-no-link", [["ha-disc", "A", "B", "/dev/d:1:2", "s"]], ["hg-id-disc", "A", "B", "/dev/d:1:2", "s"],
         40, "", err("No link found for disc heartbeat with parameters provided")),
    frow("ha-name", [], ["ha-name", "solo"], 0,
         sql=("SELECT value FROM props WHERE key = 'SINGLE_NODE';", "solo\n")),
    frow("ha-name-missing", [], ["ha-name"], 4, command_help("ha-name")),
    frow("hg-name", [["ha-name", "solo"]], ["hg-name"], 0, "solo\n"),
    frow("hg-name-unset", [PROP_ONLY], ["hg-name"], 3),
    frow("hr-name", [["ha-name", "solo"]], ["hr-name"], 0,
         sql=("SELECT count(*) FROM props WHERE key = 'SINGLE_NODE' AND value IS NOT NULL;", "0\n")),
]

PROPS = "SELECT key, value, description, update_reference FROM props WHERE is_private = 0 ORDER BY key;"
TS = r"[A-Z][a-z]{2} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+"

PROPERTY_ROWS = [
    frow("create", [], ["-r", "ref1", "create", "k", "v", "a description"], 0,
         sql=(PROPS, "k|v|a description|ref1\n")),
    frow("create-existing", [["create", "k", "v"]], ["create", "k", "w"], 39, "", err("k already exists in database"),
         (PROPS, "k|v||\n")),
    frow("create-missing", [], ["create", "k"], 4, command_help("create")),
    frow("create-reserved", [], ["create", "CLUSTER_NAME", "x"], 36, "", lambda e: "reserved" in e, (PROPS, "")),
    frow("create-hash-description", [], ["create", "k", "v", "a#b"], 35, "",
         err("the character '#' is reserved and cannot be used in a description"), (PROPS, "k|v||\n")),
    frow("update", [["create", "k", "v"]], ["update", "k", "w"], 0, sql=(PROPS, "k|w||\n")),
    frow("delete", [["create", "k", "v"], ["create", "j", "v"]], ["delete", "k"], 0, sql=(PROPS, "j|v||\n")),
    frow("delete-missing", [["create", "j", "v"]], ["delete", "k"], 49, "", err("The key k was not found in the database")),
    frow("delete-no-database", [], ["delete", "k"], 13, "", err("Database file 'c.db' not found"), after={"c.db": None}),
    frow("batch-create", [], ["-g", "create", "a#1", "b#2#two"], 0, sql=(PROPS, "a|1||\nb|2|two|\n")),
    frow("batch-create-stops", [], ["--batch", "create", "a#1", "c", "b#2"], 56, "",
         err("Not enough parameters provided in batch command"), (PROPS, "a|1||\n")),
    frow("batch-update", [["create", "a", "1"]], ["--group", "update", "a#9", "n#new"], 0,
         sql=(PROPS, "a|9||\nn|new||\n")),
    frow("batch-delete-one-missing", [["create", "a", "1"]], ["-g", "delete", "a", "zz"], 1, "",
         err("The key zz was not found in the database") + err("1 error(s) occurred during batch command"),
         (PROPS, "")),
    frow("read", [["create", "k", "v"]], ["read", "k"], 0, "v\n"),
    frow("read-unset", [["create", "other", "v"]], ["read", "k"], 5),
    frow("read-default", [], ["-D", "7", "read", "k"], 0, "7\n", "", (PROPS, "k|7||\n")),
    frow("read-default-then-set", [["-D", "7", "read", "k"]], ["-D", "8", "read", "k"], 0, "7\n"),
    frow("read-description-timestamps", [["-r", "R", "create", "k", "v", "about k"]], ["-I", "-T", "read", "k"], 0,
         re.compile(r"v\n\n  Created     : %s\n  Updated     : %s\n  Reference   : R\n  Description : about k\n\n" % (TS, TS))),
    frow("read-missing", [], ["read"], 4, command_help("read")),
    frow("list-props", [["create", "bb", "2"], ["create", "a", "1"]], ["list-props"], 0, " a : 1\nbb : 2\n"),
    frow("list-props-empty", [["ga-name", "x"]], ["list-props"], 0),
    frow("list-props-compact-timestamps", [["create", "bb", "2"], ["create", "a", "1"]], ["-C", "-T", "list-props"], 0,
         re.compile(r" a --> 1 +\[C:%s, U:%s, R:<no reference>\]\nbb --> 2 +\[C:%s, U:%s, R:<no reference>\]\n"
                    % (TS, TS, TS, TS))),
    frow("list-props-timestamps", [["create", "a", "1"]], ["-T", "list-props"], 0,
         re.compile(r"=-=-=-=-=-=\n\na --> 1\n\n  Created     : %s\n  Updated     : %s\n  Reference   : <no reference>\n\n"
                    % (TS, TS))),
    frow("list-props-descriptions", [["create", "a", "1"], ["create", "b", "2", "two words"]], ["-I", "list-props"], 0,
         "a:\n  <no description>\n\nb:\n  two words\n\n"),
    frow("list-props-descriptions-compact", [["create", "a", "1"], ["create", "b", "2", "two words"]],
         ["-I", "-C", "list-props"], 0, "a: <no description>\nb: two words\n"),
    frow("list-props-hidden-needs-a", [["create", "kxtoken_x", "1"], ["create", "b", "2"]], ["list-props"], 0,
         "b : 2\n"),
    frow("list-props-all", [["create", "kxtoken_x", "1"], ["create", "b", "2"]], ["-a", "list-props"], 0,
         "        b : 2\nkxtoken_x : 1\n"),
    frow("list-props-export", [["create", "prop_x", "it's"], ["create", "prop_a.b", "1"], ["create", "other", "2"],
                                ["create", "prop_noti_k", "s"]],
         ["-e", "list-props"], 0, "PROP_X='it'\\''s'; export PROP_X;\nPROP_NOTI_K='s'; export PROP_NOTI_K;\n"),
    frow("desc-read", [["create", "k", "v", "about k"]], ["desc", "k"], 0, "k :\n  about k\n"),
    frow("desc-set", [["create", "k", "v"]], ["desc", "k", "new text"], 0, sql=(PROPS, "k|v|new text|\n")),
    frow("desc-unknown", [["create", "other", "v"]], ["desc", "k"], 49, "", err("the property k does not exist in this database")),
    frow("desc-no-word", [], ["desc"], 5, "error: this command requires two arguments\n"),
    frow("vr-new", [], ["vr"], 0, "Database is NOT vanilla\n"),
    frow("vw-then-vr", [["create", "k", "v"], ["vw"]], ["vr"], 0, "Database is vanilla\n"),
    frow("vr-after-change", [["vw"], ["create", "k", "v"]], ["vr"], 0, "Database is NOT vanilla\n"),
    frow("db-status", [], ["db-status"], 0, " SQLITE3 : DISABLED\n"),
]


VIP_A = ["sa-vip", "web", "10.0.0.1", "-i", "e0", "-n", "A", "-m", "255.255.255.0"]
VIP_B = ["sa-vip", "web", "10.0.0.2", "-i", "e0", "-n", "B"]
VIPS = "SELECT service_name, vip, netmask, server_name, ipdevice, is_primary, is_ipv6, ipdevice_logic FROM vips ORDER BY id;"
SERVERS = "SELECT service_name, server_name, priority FROM servers ORDER BY rowid;"


def service_setting(prefix, value, column, name):
    """Add, read and remove of one per-service setting."""
    query = "SELECT %s FROM services WHERE name = 'web';" % column
    return [
        frow("sa-" + prefix, [VIP_A], ["sa-" + prefix, "web", value], 0, sql=(query, value + "\n")),
        frow("sg-" + prefix, [VIP_A, ["sa-" + prefix, "web", value]], ["sg-" + prefix, "web"], 0, value + "\n"),
        frow("sg-" + prefix + "-unset", [VIP_A], ["sg-" + prefix, "web"], 3, "",
             err("Failed to find %s for service web" % name)),
        frow("sr-" + prefix, [VIP_A, ["sa-" + prefix, "web", value]], ["sr-" + prefix, "web"], 0, sql=(query, "\n")),
        frow("sa-" + prefix + "-missing", [VIP_A], ["sa-" + prefix, "web"], 4, command_help("sa-" + prefix)),
        frow("sr-" + prefix + "-missing", [VIP_A], ["sr-" + prefix], 4, command_help("sr-" + prefix)),
    ]


SERVICE_ROWS = (service_setting("opt", "force", "option", "option") +
                service_setting("desc", "a web service", "description", "description") +
                service_setting("it", "120", "initimeout", "initimeout") +
                service_setting("rt", "30", "runtimeout", "runtimeout")) + [
    frow("sg-svcs", [VIP_A, ["sa-vip", "db", "10.0.1.1", "-i", "e1", "-n", "A"]], ["sg-svcs"], 0, "db\nweb\n"),
    frow("sg-svcs-none", [PROP_ONLY], ["sg-svcs"], 3),
    frow("sa-vip", [], VIP_A, 0, sql=(VIPS, "web|10.0.0.1|255.255.255.0|A|e0|1|0|AND\n")),
    frow("sa-vip-second-ipv6", [VIP_A], ["-x", "sa-vip", "web", "fd00::1", "-i", "e0", "-n", "B"], 0,
         sql=(VIPS, "web|10.0.0.1|255.255.255.0|A|e0|1|0|AND\nweb|fd00::1||B|e0|0|1|AND\n")),
    frow("sa-vip-without-n", [], ["sa-vip", "web", "10.0.0.1", "-i", "e0"], 4, command_help("sa-vip")),
    frow("sa-vip-without-i", [], ["sa-vip", "web", "10.0.0.1", "-n", "A"], 4, command_help("sa-vip")),
    frow("sr-vip-all", [VIP_A, VIP_B], ["-a", "sr-vip", "web"], 0, sql=(VIPS, "")),
    frow("sr-vip-without-a", [VIP_A], ["sr-vip", "web"], 4, command_help("sr-vip")),
    frow("sr-vip", [VIP_A, VIP_B], ["sr-vip", "web", "10.0.0.2"], 0,
         sql=(VIPS, "web|10.0.0.1|255.255.255.0|A|e0|1|0|AND\n")),
    frow("sr-vip-interface", [VIP_A, VIP_B], ["sr-vip", "web", "10.0.0.2", "-i", "e0", "-n", "B"], 0,
         sql=(VIPS, "web|10.0.0.1|255.255.255.0|A|e0|1|0|AND\n")),
    frow("sg-vip", [VIP_B, VIP_A], ["sg-vip", "web"], 0, "10.0.0.2\n"),
    frow("sg-vip-one-switch", [VIP_A], ["sg-vip", "web", "-n", "A"], 4, command_help("sg-vip")),
    frow("sg-vip-interface", [VIP_A, ["sa-vip", "web", "10.0.0.3", "-i", "e0", "-n", "A"], VIP_B],
         ["sg-vip", "web", "-n", "A", "-i", "e0"], 0, "10.0.0.1\n10.0.0.3\n"),
    frow("sg-vips", [VIP_A, VIP_B, ["-x", "sa-vip", "db", "fd00::5", "-i", "e1", "-n", "A"]], ["sg-vips"], 0,
         "db:\n fd00::5 [master] [IPv6] [-]\nweb:\n 10.0.0.1 [master] [IPv4] [255.255.255.0]\n"
         " 10.0.0.2 [secondary] [IPv4] [-]\n"),
    frow("sg-vips-one", [VIP_A, ["sa-vip", "db", "10.0.1.1", "-i", "e1", "-n", "A"]], ["sg-vips", "web"], 0,
         "web:\n 10.0.0.1 [master] [IPv4] [255.255.255.0]\n"),
    frow("sg-vips-unknown", [VIP_A], ["sg-vips", "nosuch"], 47, "", err("Unknown service nosuch")),
    frow("sg-vips-stops-at-empty", [VIP_A, ["sa-desc", "aaa", "no vips"]], ["sg-vips"], 3, "aaa:\n",
         err("No vips found for service aaa")),
    frow("sg-mask-service", [VIP_A], ["sg-mask", "web", "10.0.0.1"], 0, "255.255.255.0\n"),
    frow("sg-mask-one-switch", [VIP_A], ["sg-mask", "web", "10.0.0.2", "-n", "B"], 4, command_help("sg-mask")),
    frow("sg-mask-additional", [VIP_A, ["sa-vip", "web", "10.0.0.2", "-i", "e0", "-n", "B", "-m", "255.0.0.0"]],
         ["sg-mask", "web", "10.0.0.2", "-n", "B", "-i", "e0"], 0, "255.0.0.0\n"),
    frow("sa-mask", [VIP_B], ["sa-mask", "web", "255.255.0.0"], 0, sql=(VIPS, "web|10.0.0.2|255.255.0.0|B|e0|1|0|AND\n")),
    frow("sr-mask", [VIP_A], ["sr-mask", "web"], 0, sql=("SELECT netmask FROM vips;", "\n")),
    frow("sa-it-not-a-number", [VIP_A], ["sa-it", "web", "abc"], 52, "", err("cannot convert 'abc' to an integer")),
    frow("sa-mp", [VIP_A], ["sa-mp", "web", "/b"], 0,
         sql=("SELECT service, mount_point FROM mount_points;", "web|/b\n")),
    frow("sg-mp", [VIP_A, ["sa-mp", "web", "/b"], ["sa-mp", "web", "/a/c"]], ["sg-mp", "web"], 0, "/a/c\n/b\n"),
    frow("sl-mp-sorted", [VIP_A, ["sa-mp", "web", "/b"], ["sa-mp", "web", "/a/c"]], ["sl-mp"], 0, "/a/c\n/b\n"),
    frow("sl-mp-none", [PROP_ONLY], ["sl-mp"], 3),
    frow("sr-mp", [VIP_A, ["sa-mp", "web", "/b"], ["sa-mp", "web", "/a/c"]], ["sr-mp", "web", "/b"], 0,
         sql=("SELECT mount_point FROM mount_points;", "/a/c\n")),
    frow("sg-mp-pool", [VIP_A, ["sa-azp", "web", "pool2", "123", "/p2"]], ["sg-mp-pool", "web", "/p2"], 0, "pool2\n"),
    frow("sa-azp", [VIP_A], ["sa-azp", "web", "pool2", "123", "/p2"], 0, sql=(
        "SELECT key, value FROM setenv WHERE service_name = 'web' ORDER BY rowid;", "pool2|123\n")),
    frow("sl-azp", [VIP_A, ["sa-azp", "web", "pool2", "123"], ["sa-azp", "web", "pool3"]], ["sl-azp", "web"], 0,
         "pool2\npool3\n"),
    frow("sl-azp-guid", [VIP_A, ["sa-azp", "web", "pool2", "123"]], ["sl-azp", "web", "pool2"], 0, "123\n"),
    frow("sr-azp", [VIP_A, ["sa-azp", "web", "pool2", "123"]], ["sr-azp", "web", "pool2"], 0,
         sql=("SELECT count(*) FROM setenv;", "0\n")),
    frow("sa-env", [VIP_A], ["sa-env", "web", "K", "V"], 0,
         sql=("SELECT service_name, key, value FROM setenv;", "web|K|V\n")),
    frow("sa-env-missing", [VIP_A], ["sa-env", "web", "K"], 4, command_help("sa-env")),
    frow("sg-env", [VIP_A, ["sa-env", "web", "K", "V"]], ["sg-env", "web", "K"], 0, "V\n"),
    frow("sr-env", [VIP_A, ["sa-env", "web", "K", "V"]], ["sr-env", "web", "K"], 0, sql=("SELECT count(*) FROM setenv;", "0\n")),
    frow("sa-guid", [VIP_A], ["sa-guid", "web", "998877"], 0,
         sql=("SELECT key, value FROM setenv;", "ZPOOL_GUID|998877\n")),
    frow("sg-guid", [VIP_A, ["sa-guid", "web", "998877"]], ["sg-guid", "web"], 0, "998877\n"),
    frow("sr-guid", [VIP_A, ["sa-guid", "web", "998877"]], ["sr-guid", "web"], 0, sql=("SELECT count(*) FROM setenv;", "0\n")),
    frow("sg-ipd", [VIP_A], ["sg-ipd", "web", "A"], 0, "e0\n"),
    frow("sg-ipd-n", [VIP_A], ["-n", "A", "sg-ipd", "web", "B"], 0, "e0\n"),
    frow("sg-ipd-missing", [VIP_A], ["sg-ipd", "web"], 4, command_help("sg-ipd")),
    frow("sg-eipd", [VIP_A, ["sa-vip", "web", "10.0.0.5", "-i", "e5", "-n", "A"]], ["sg-eipd", "web", "-n", "A"], 0, "e5\n"),
    frow("sa-ipdl-words", [VIP_A], ["sa-ipdl", "web", "A", "e0", "OR"], 0, sql=("SELECT ipdevice_logic FROM vips;", "OR\n")),
    frow("sa-ipdl-n", [VIP_A], ["-n", "A", "sa-ipdl", "web", "e0", "OR"], 0, sql=("SELECT ipdevice_logic FROM vips;", "OR\n")),
    frow("sa-ipdl-n-i", [VIP_A], ["-n", "A", "-i", "e0", "sa-ipdl", "web", "OR"], 0,
         sql=("SELECT ipdevice_logic FROM vips;", "OR\n")),
    frow("sa-ipdl-i", [VIP_A], ["-i", "e0", "sa-ipdl", "web", "A", "OR"], 0, sql=("SELECT ipdevice_logic FROM vips;", "OR\n")),
    frow("sa-ipdl-short", [VIP_A], ["sa-ipdl", "web", "A", "e0"], 4, command_help("sa-ipdl")),
    frow("sg-ipdl", [VIP_A, ["sa-ipdl", "web", "A", "e0", "XOR"]], ["sg-ipdl", "web", "A", "e0"], 0, "XOR\n"),
    frow("sg-ipdl-n", [VIP_A, ["sa-ipdl", "web", "A", "e0", "XOR"]], ["-n", "A", "sg-ipdl", "web", "e0"], 0, "XOR\n"),
    frow("sg-ipdl-n-i", [VIP_A, ["sa-ipdl", "web", "A", "e0", "XOR"]], ["-n", "A", "-i", "e0", "sg-ipdl", "web"], 0,
         "XOR\n"),
    frow("sg-ipdl-short", [VIP_A], ["sg-ipdl", "web", "A"], 4, command_help("sg-ipdl")),
    frow("sr-ipdl", [VIP_A, ["sa-ipdl", "web", "A", "e0", "XOR"]], ["sr-ipdl", "web", "A", "e0"], 0,
         sql=("SELECT ipdevice_logic FROM vips;", "AND\n")),
    frow("sa-dipdl", [], ["sa-dipdl", "OR"], 0, sql=("SELECT value FROM props WHERE key = 'IP_LOGIC';", "OR\n")),
    frow("sg-dipdl", [["sa-dipdl", "OR"]], ["sg-dipdl"], 0, "OR\n"),
    frow("sr-dipdl", [["sa-dipdl", "OR"]], ["sr-dipdl"], 0),
    frow("sa-dipdl-missing", [], ["sa-dipdl"], 4, command_help("sa-dipdl")),
    frow("sa-fcdl-words", [VIP_A], ["sa-fcdl", "web", "A", "OR"], 0,
         sql=("SELECT fcdevice_logic FROM servers WHERE server_name = 'A';", "OR\n")),
    frow("sa-fcdl-n", [VIP_A], ["-n", "A", "sa-fcdl", "web", "OR"], 0,
         sql=("SELECT fcdevice_logic FROM servers WHERE server_name = 'A';", "OR\n")),
    frow("sa-fcdl-short", [VIP_A], ["sa-fcdl", "web", "A"], 4, command_help("sa-fcdl")),
    frow("sg-fcdl", [VIP_A, ["sa-fcdl", "web", "A", "OR"]], ["sg-fcdl", "web", "A"], 0, "OR\n"),
    frow("sg-fcdl-n", [VIP_A, ["sa-fcdl", "web", "A", "OR"]], ["-n", "A", "sg-fcdl", "web"], 0, "OR\n"),
    frow("sg-fcdl-missing", [VIP_A], ["sg-fcdl", "web"], 4, command_help("sg-fcdl")),
    frow("sr-fcdl", [VIP_A, ["sa-fcdl", "web", "A", "OR"]], ["sr-fcdl", "web", "A"], 0,
         sql=("SELECT fcdevice_logic FROM servers WHERE server_name = 'A';", "AND\n")),
    frow("sa-dfcdl", [], ["sa-dfcdl", "XOR"], 0, sql=("SELECT value FROM props WHERE key = 'FC_LOGIC';", "XOR\n")),
    frow("sg-dfcdl", [["sa-dfcdl", "XOR"]], ["sg-dfcdl"], 0, "XOR\n"),
    frow("sr-dfcdl", [["sa-dfcdl", "XOR"]], ["sr-dfcdl"], 0),
    frow("sa-stype", [VIP_A], ["sa-stype", "web", "ssd"], 0, sql=("SELECT storage_type FROM services;", "ssd\n")),
    frow("sg-stype", [VIP_A], ["sg-stype", "web"], 0, "disk\n"),
    frow("sr-stype", [VIP_A, ["sa-stype", "web", "ssd"]], ["sr-stype", "web"], 0,
         sql=("SELECT storage_type FROM services;", "disk\n")),
    frow("sr-serv", [VIP_A, ["sa-vip", "db", "10.0.1.1", "-i", "e1", "-n", "A"]], ["sr-serv", "web"], 0,
         sql=("SELECT service_name FROM vips UNION ALL SELECT service_name FROM servers;", "db\ndb\n")),
    frow("sr-serv-missing", [], ["sr-serv"], 4, command_help("sr-serv")),
    frow("pl-svc", [VIP_A, ["sa-vip", "db", "10.0.1.1", "-i", "e1", "-n", "A"], ["pa-svc", "db", "5"]], ["pl-svc"], 0,
         "web [10.0.0.1] : -\ndb [10.0.1.1] : 5\n"),
    frow("pa-svc", [VIP_A], ["pa-svc", "web", "5"], 0, sql=("SELECT priority FROM services;", "5\n")),
    frow("pg-svc", [VIP_A, ["pa-svc", "web", "5"]], ["pg-svc", "web"], 0, "5\n"),
    frow("pr-svc", [VIP_A, ["pa-svc", "web", "5"]], ["pr-svc", "web"], 0, sql=("SELECT priority FROM services;", "\n")),
    frow("pl-svr", [VIP_A, VIP_B, ["pa-svr", "web", "A", "10"]], ["pl-svr", "web"], 0, "A : 10\nB : 0\n"),
    frow("pl-svr-missing", [], ["pl-svr"], 4, command_help("pl-svr")),
    frow("pa-svr", [VIP_A, VIP_B], ["pa-svr", "web", "B", "10"], 0, sql=(SERVERS, "web|A|0\nweb|B|10\n")),
    frow("pa-svr-short", [VIP_A], ["pa-svr", "web", "A"], 4, command_help("pa-svr")),
    frow("pg-svr", [VIP_A, ["pa-svr", "web", "A", "10"]], ["pg-svr", "web", "A"], 0, "10\n"),
    frow("pr-svr", [VIP_A, ["pa-svr", "web", "A", "10"]], ["pr-svr", "web", "A"], 0, sql=(SERVERS, "web|A|\n")),
]


HEADER = re.compile(r"#\n# Created .* by qzmcdb version 3\.4\.6\n# This file was automatically generated by qzmcdb - DO NOT EDIT BY HAND\n#\n")
NODE_ROWS = ("SELECT * FROM (SELECT source_node || '>' || destination_node FROM heartbeats ORDER BY 1) UNION ALL "
             "SELECT server_name FROM servers UNION ALL SELECT server_name FROM vips;")
TABLES_AND_K = ("SELECT group_concat(name), (SELECT count(*) FROM props WHERE key = 'k') FROM sqlite_master "
                "WHERE type = 'table';")

CONFIG_ROWS = [
    frow("config-preview", [VIP_A, ["ga-name", "clus"], ["-p", "ha-net", "A", "B"]], ["config-preview"], 0,
         lambda o: HEADER.match(o) is not None and "CLUSTER_NAME clus\n" in o and "SERVICE web" in o),
    frow("config-preview-primary", [VIP_A, ["-p", "ha-net", "A", "B"]], ["-y", "config-preview"], 0,
         lambda o: "SERVICE web 10.0.0.1 / 255.255.255.0" in o),
    frow("config-make-default-path", [VIP_A, ["ga-name", "clus"], ["-p", "ha-net", "A", "B"]], ["config-make"], 0,
         after={"config": lambda t: HEADER.match(t) is not None and "CLUSTER_NAME clus\n" in t}),
    frow("config-make-path", [VIP_A, ["ga-name", "clus"], ["-p", "ha-net", "A", "B"]], ["config-make", "out.cfg"], 0,
         after={"out.cfg": lambda t: "CLUSTER_NAME clus\n" in t}),
    # A cluster without machines is no configuration the daemon reads: the
    # refusal says what is missing.
    frow("config-make-no-machine", [["ga-name", "clus"]], ["config-make", "out.cfg"], 46, "",
         err("The database holds no machine: add the heartbeats between the nodes (ha-net, ha-serial or ha-disc), "
             "or a machine name for a single-node cluster (ha-name)") + err("failed to generate config file"),
         after={"out.cfg": None}),
    frow("config-preview-no-machine", [["ga-name", "clus"], VIP_A], ["config-preview"], 46, "",
         err("The database holds no machine: add the heartbeats between the nodes (ha-net, ha-serial or ha-disc), "
             "or a machine name for a single-node cluster (ha-name)")),
    frow("config-preview-single-node-no-machine", [["ga-name", "clus"], ["create", "prop_single_node_cluster", "true"]],
         ["config-preview"], 46, "",
         err("The database holds no machine: a single-node cluster needs its machine name (ha-name)")),
    # A node added to a service before its heartbeats: the service is left
    # out, named, and nothing is installed; the preview shows the others.
    frow("config-make-node-without-heartbeats",
         [VIP_A, ["-p", "ha-net", "A", "B"], VIP_B, ["sa-vip", "web", "10.0.0.3", "-i", "eth0", "-n", "db"],
          ["sa-vip", "mail", "10.0.0.9", "-i", "e0", "-n", "A"]],
         ["config-make", "out.cfg"], 46, "",
         err("service web left out of the configuration file: its node db has no machine section (no heartbeat)") +
         err("Failed to generate the configuration [Server/node not found in database]") +
         err("failed to generate config file"), after={"out.cfg": None}),
    frow("config-preview-node-without-heartbeats",
         [VIP_A, ["-p", "ha-net", "A", "B"], ["sa-vip", "web", "10.0.0.3", "-i", "eth0", "-n", "db"],
          ["sa-vip", "mail", "10.0.0.9", "-i", "e0", "-n", "A"]],
         ["config-preview"], 46, lambda o: "SERVICE mail " in o and "SERVICE web " not in o,
         lambda e: e.startswith(err("service web left out of the configuration file: its node db has no machine "
                                    "section (no heartbeat)"))),
    frow("config-make-heartbeat-one-way",
         [VIP_A, ["ha-net", "A", "B"], VIP_B], ["config-make", "out.cfg"], 46, "",
         lambda e: e.startswith(err("service web left out of the configuration file: no heartbeat from B to A, "
                                    "both nodes of the service")), after={"out.cfg": None}),
    frow("config-make-missing-database", [], ["-t", "none.db", "config-make"], 13, "",
         lambda e: e.startswith(RED + "Error: ")),
    frow("file-to-db", [["-t", "o.db"] + VIP_A, ["-t", "o.db", "ga-name", "clus"], ["-t", "o.db", "-p", "ha-net", "A", "B"],
                        ["-t", "o.db", "-y", "config-make", "o.cfg"]],
         ["file-to-db", "o.cfg"], 0,
         sql=("SELECT cluster_name, (SELECT count(*) FROM heartbeats), (SELECT vip FROM vips) FROM global;",
              "clus|2|10.0.0.1\n")),
    frow("file-to-db-missing", [], ["file-to-db"], 4, command_help("file-to-db")),
    frow("config-reset", [VIP_A, ["ga-name", "clus"], ["create", "k", "v"]], ["config-reset"], 0,
         sql=(TABLES_AND_K, "props|1\n")),
    frow("cluster-reset", [VIP_A, ["ga-name", "clus"], ["-p", "ha-net", "A", "B"], ["create", "k", "v"]],
         ["cluster-reset"], 0, sql=(TABLES_AND_K, "props,global,heartbeats|1\n")),
    frow("create-cmt", [], ["create-cmt", "hello there"], 0,
         sql=("SELECT value FROM props WHERE key = 'HEADER_COMMENT';", "hello there\n")),
    frow("create-cmt-missing", [], ["create-cmt"], 4, command_help("create-cmt")),
    frow("read-cmt", [["create-cmt", "hello"]], ["read-cmt"], 0, "hello\n"),
    frow("read-cmt-unset", [["ga-name", "x"]], ["read-cmt"], 3),
    frow("update-cmt", [["create-cmt", "hello"]], ["update-cmt", "bye"], 0,
         sql=("SELECT value FROM props WHERE key = 'HEADER_COMMENT';", "bye\n")),
    frow("update-cmt-missing", [], ["update-cmt"], 4, command_help("update-cmt")),
    frow("delete-cmt", [["create-cmt", "hello"]], ["delete-cmt"], 0,
         sql=("SELECT count(*) FROM props WHERE key = 'HEADER_COMMENT' AND value IS NOT NULL;", "0\n")),
    frow("rename-node", [VIP_A, ["-p", "ha-net", "A", "B"]], ["rename-node", "A", "Z"], 0,
         sql=(NODE_ROWS, "B>Z\nZ>B\nZ\nZ\n")),
    frow("rename-node-bad-pair", [VIP_A, ["-p", "ha-net", "A", "B"]],
         ["rename-node", "A", "Z", "10.0.0.1,10.0.0.2", "10.0.0.3"], 55, "",
         err("Invalid number of tokens provided to private heartbeat list"), (NODE_ROWS, "A>B\nB>A\nA\nA\n")),
    frow("rename-node-missing", [VIP_A], ["rename-node", "A"], 4, command_help("rename-node")),
]


# A previous-version database, as the version-2 migration leaves it.
OLD_SCHEMA = ("CREATE TABLE global (key TEXT, value TEXT);"
              "CREATE TABLE machine (type TEXT, source TEXT, destination TEXT, via TEXT, tag TEXT);"
              "CREATE TABLE service (name TEXT, type TEXT, key TEXT, value TEXT);"
              "CREATE TABLE server (service TEXT, key TEXT, value TEXT, server TEXT, vip TEXT, netmask TEXT);"
              "CREATE TABLE properties (key TEXT, value TEXT, desc TEXT);")
OLD_ROWS = ("INSERT INTO global VALUES ('CLUSTER_NAME', 'oldone');"
            "INSERT INTO machine VALUES ('NET', 'node1', 'node2', '', '');"
            "INSERT INTO service VALUES ('web', 'STD', 'DESCRIPTION', 'Web tier');"
            "INSERT INTO server VALUES ('web', 'IPDEVICE', 'e0', 'node1', '10.0.0.1', '24'),"
            " ('web', 'PRIORITY', '5', 'node1', '', '');"
            "INSERT INTO properties VALUES ('A', '1', 'first');")
IMPORTED = ("SELECT (SELECT cluster_name FROM global), (SELECT count(*) FROM heartbeats),"
            " (SELECT group_concat(vip || '@' || server_name) FROM vips), (SELECT value FROM props WHERE key = 'A');")


@pytest.mark.parametrize("old,argv,rc,out", [
    pytest.param(OLD_SCHEMA + OLD_ROWS, ["import-db", "old.db"], 0, "", id="previous-database"),
    pytest.param("this is no database\n", ["import-db", "old.db"], 29, "", id="not-a-database"),
    pytest.param(None, ["import-db", "none.db"], 29, "", id="missing-file"),
    pytest.param(OLD_SCHEMA + "INSERT INTO machine VALUES ('USB', 'a', 'b', '', '');", ["import-db", "old.db"],
                 34, "", id="unknown-heartbeat-type"),
    pytest.param(None, ["import-db"], 4, command_help("import-db"), id="missing-argument"),
])
def test_import_db(tmp_path, old, argv, rc, out):
    """A previous database read in through the command line: its rows are
    in the selected database after, the replaced file kept as <db>.old; a
    file that cannot be read in leaves the selected database as it was."""
    tmp = str(tmp_path)
    work = os.path.join(tmp, "work")
    db = os.path.join(work, "c.db")
    assert run(tmp, ["-t", "c.db", "ga-name", "before"])[0] == 0
    with open(db, "rb") as f:
        before = f.read()
    if old is not None and old.startswith("CREATE"):
        sqlite3_cli(os.path.join(work, "old.db"), old)
    elif old is not None:
        with open(os.path.join(work, "old.db"), "w") as f:
            f.write(old)
    status, stdout, stderr = run(tmp, ["-t", "c.db"] + argv)
    assert (status, stdout) == (rc, out), stderr
    if rc != 0:
        with open(db, "rb") as f:
            assert f.read() == before
        assert not os.path.exists(db + ".old")
        return
    assert sqlite3_cli(db, IMPORTED) == "oldone|1|10.0.0.1@node1|1\n"
    assert sqlite3_cli(db + ".old", "SELECT cluster_name FROM global;") == "before\n"
    with open(os.path.join(work, "cdb-hash.txt")) as f:
        assert f.read() == "A#1#first\n"


@pytest.mark.parametrize("pre,argv,rc,out,errs,sql,after",
                         GLOBAL_ROWS + HEARTBEAT_ROWS + PROPERTY_ROWS + SERVICE_ROWS + CONFIG_ROWS)
def test_family(tmp_path, pre, argv, rc, out, errs, sql, after):
    tmp = str(tmp_path)
    status, stdout, stderr = run(tmp, ["-t", "c.db"] + argv, pre=[["-t", "c.db"] + w for w in pre])
    assert status != 99, stderr
    assert matches(out, stdout), stdout
    assert matches(errs, stderr), stderr
    assert status == rc
    if sql:
        assert sqlite3_cli(os.path.join(tmp, "work", "c.db"), sql[0]) == sql[1]
    for rel, content in after.items():
        if content is None:  # the run must not have made it
            assert not os.path.exists(os.path.join(tmp, "work", rel)), rel
            continue
        with open(os.path.join(tmp, "work", rel)) as f:
            assert matches(content, f.read()), rel


def test_export_lines_are_shell(tmp_path):
    """Each export line, run by sh, sets its variable to the stored value."""
    tmp = str(tmp_path)
    values = {"prop_plain": "v", "prop_quote": "it's a 'x'", "prop_space": "two  blanks", "prop_dollar": "$HOME `id`"}
    for k, v in values.items():
        assert run(tmp, ["-t", "c.db", "create", k, v])[0] == 0
    status, out, _ = run(tmp, ["-t", "c.db", "-e", "list-props"])
    assert status == 0
    script = out + "".join('printf "%%s\\n" "$%s"\n' % k.upper() for k in values)
    shown = subprocess.run(["sh", "-c", script], capture_output=True, text=True).stdout.split("\n")
    db = os.path.join(tmp, "work", "c.db")
    for i, k in enumerate(values):
        assert shown[i] == sqlite3_cli(db, "SELECT value FROM props WHERE key = '%s';" % k)[:-1] == values[k]


# --- a database that cannot be read ------------------------------------------
#
# Whatever keeps the file from being read, a read, a listing and the
# configuration writer fail with the code of the cause and a message naming
# the database, print nothing, and leave an existing configuration file as it
# was: nothing is ever answered as if the database were empty.

@pytest.mark.parametrize("kind,code", [("corrupt", 23), ("truncated", 23), ("unreadable", 26), ("locked", 24)])
@pytest.mark.parametrize("argv", [["gg-name"], ["sg-svcs"], ["list-props"], ["config-make", "keep.cfg"]],
                         ids=["read", "service-listing", "property-listing", "config-make"])
def test_database_that_cannot_be_read_is_never_empty(tmp_path, kind, code, argv):
    tmp = str(tmp_path)
    status, _, errs = run(tmp, ["-t", "c.db", "config-make", "keep.cfg"],
                          pre=[["-t", "c.db", "ga-name", "alpha"], ["-t", "c.db"] + VIP_A,
                               ["-t", "c.db", "-p", "ha-net", "A", "B"], ["-t", "c.db", "create", "custom", "v"]])
    assert status == 0, errs
    db, cfg = os.path.join(tmp, "work", "c.db"), os.path.join(tmp, "work", "keep.cfg")
    with open(cfg, "rb") as f:
        before = f.read()
    assert b"alpha" in before
    with unreadable(kind, db):
        status, out, errs = run(tmp, ["-t", "c.db"] + argv)
    assert (status, out) == (code, "")
    assert "c.db" in errs
    with open(cfg, "rb") as f:
        assert f.read() == before
    assert sorted(os.listdir(os.path.join(tmp, "work"))) == ["c.db", "keep.cfg"]


# Every read command, for each way its database can fail it: the code of the
# cause and a message naming the file, nothing printed, and a configuration
# file left as it was. An empty file is no configuration: 40 for every read
# of the cluster. A file of properties only is none for the writer; a read
# answers from it (a single node's machine name is a property).
READ_COMMANDS = [["gg-name"], ["gg-ipd"], ["hg-nodes"], ["hg-net", "A"], ["hg-net"], ["hl-net"], ["hl-serial"],
                 ["hl-disc"], ["hl-link"], ["hl-ids"], ["sg-svcs"], ["sg-vips", "web"], ["sg-vip", "web", "A"],
                 ["sg-ipd", "web", "A"], ["sl-mp"], ["pl-svc"], ["pl-svr", "web"], ["pg-svr", "web", "A"],
                 ["pg-svc", "web"], ["config-preview"], ["config-make", "keep.cfg"], ["list-props"]]
READ_FAILURES = [("missing", 13, "not found"), ("empty", 40, "holds no cluster configuration"),
                 ("properties only", 40, "holds no cluster configuration"),
                 ("damaged table heartbeats", 23, "c.db"), ("damaged table vips", 23, "c.db"),
                 ("damaged table servers", 23, "c.db"), ("locked", 24, "c.db")]


@pytest.mark.parametrize("kind,code,says", READ_FAILURES, ids=[k for k, _, _ in READ_FAILURES])
@pytest.mark.parametrize("argv", READ_COMMANDS, ids=[" ".join(a) for a in READ_COMMANDS])
def test_read_of_a_database_it_cannot_read(tmp_path, kind, code, says, argv):
    if argv == ["list-props"] and code == 40:
        pytest.skip("the properties are there to list")
    if kind == "properties only" and argv[0] not in ("config-preview", "config-make"):
        pytest.skip("a read answers from the properties")
    tmp = str(tmp_path)
    status, _, errs = run(tmp, ["-t", "c.db", "config-make", "keep.cfg"],
                          pre=[["-t", "c.db", "ga-name", "alpha"], ["-t", "c.db", "ga-ipd", "3,2"],
                               ["-t", "c.db", "-p", "ha-net", "A", "B"], ["-t", "c.db"] + VIP_A,
                               ["-t", "c.db"] + VIP_B, ["-t", "c.db", "create", "custom", "v"]])
    assert status == 0, errs
    work = os.path.join(tmp, "work")
    db, cfg = os.path.join(work, "c.db"), os.path.join(work, "keep.cfg")
    with open(cfg, "rb") as f:
        before = f.read()
    with unreadable(kind, db):
        status, out, errs = run(tmp, ["-t", "c.db"] + argv)
    assert (status, out) == (code, ""), errs
    assert says in errs and "c.db" in errs
    with open(cfg, "rb") as f:
        assert f.read() == before
    assert sorted(os.listdir(work)) == (["keep.cfg"] if kind == "missing" else ["c.db", "keep.cfg"])


# The property reads and the reset that reads what it keeps: a missing, empty
# or damaged file gives its own code and a message naming it, never the
# "not found" of a key or the silence of a database without disc heartbeats.
PROPERTY_READ_FAILURES = [("missing", 13, "not found"), ("empty", 40, "is empty"),
                          ("damaged table props", 23, "c.db")]


@pytest.mark.parametrize("kind,code,says", PROPERTY_READ_FAILURES, ids=[k for k, _, _ in PROPERTY_READ_FAILURES])
@pytest.mark.parametrize("argv", [["read", "mykey"], ["desc", "mykey"]], ids=["read", "desc"])
def test_property_read_tells_a_bad_database_from_an_absent_key(tmp_path, kind, code, says, argv):
    tmp = str(tmp_path)
    status, _, errs = run(tmp, ["-t", "c.db", "create", "mykey", "v"], pre=[["-t", "c.db", "ga-name", "alpha"]])
    assert status == 0, errs
    db = os.path.join(tmp, "work", "c.db")
    with unreadable(kind, db):
        status, out, errs = run(tmp, ["-t", "c.db"] + argv)
    assert (status, out) == (code, ""), errs
    assert says in errs and "c.db" in errs


def test_cluster_reset_refuses_a_damaged_heartbeats_table_and_keeps_the_services(tmp_path):
    tmp = str(tmp_path)
    status, _, errs = run(tmp, ["-t", "c.db"] + VIP_A,
                          pre=[["-t", "c.db", "ga-name", "alpha"], ["-t", "c.db", "-p", "ha-net", "A", "B"]])
    assert status == 0, errs
    db = os.path.join(tmp, "work", "c.db")
    with unreadable("damaged table heartbeats", db):
        status, out, errs = run(tmp, ["-t", "c.db", "cluster-reset"])
        assert status == 23, errs
        assert "c.db" in errs
        con = sqlite3.connect(db)
        assert con.execute("SELECT name FROM services").fetchall() == [("web",)]
        con.close()


# A word count the command cannot take is refused with the word named, the
# help and 4, and nothing stored: no number, node or via address dropped or
# moved into another place in silence.
WRONG_WORD_COUNTS = [
    (["ga-bo", "5", "2", "60", "7"], "'7'", "SELECT disc_hb_backoff FROM global;"),
    (["ga-ipd", "3", "2", "9"], "'9'", "SELECT ip_device FROM global;"),
    (["ga-pt", "2", "3"], "'3'", "SELECT poll_time FROM global;"),
    (["-p", "ha-net", "-N", "node1"] + ["node%d" % i for i in range(2, 34)], "names two nodes or more",
     "SELECT count(*) FROM heartbeats;"),
    (["-p", "ha-net", "-N", "node1,node2", "node3"], "'node3'", "SELECT count(*) FROM heartbeats;"),
    (["ha-net", "node1", "node2", "10.0.0.9", "node4"], "'node4'", "SELECT count(*) FROM heartbeats;"),
    (["ha-disc", "node1", "node2", "/dev/sdb:64:128", "web", "x"], "'x'", "SELECT count(*) FROM heartbeats;"),
    (["ha-name", "solo", "duo"], "'duo'", "SELECT count(*) FROM props WHERE key = 'SINGLE_NODE';"),
    (["sa-vip", "web", "10.0.0.1", "-i", "e0", "-n", "node1", "node2"], "'node2'",
     "SELECT count(*) FROM sqlite_master WHERE name IN ('vips', 'services');"),
    (["sa-it", "web", "20", "30"], "'30'", "SELECT count(*) FROM sqlite_master WHERE name = 'services';"),
    (["sa-rt", "web", "20", "30"], "'30'", "SELECT count(*) FROM sqlite_master WHERE name = 'services';"),
]


@pytest.mark.parametrize("argv,says,query", WRONG_WORD_COUNTS, ids=[" ".join(a[:5]) for a, _, _ in WRONG_WORD_COUNTS])
def test_a_wrong_word_count_is_refused(tmp_path, argv, says, query):
    tmp = str(tmp_path)
    status, out, errs = run(tmp, ["-t", "c.db"] + argv, pre=[["-t", "c.db", "ga-name", "alpha"],
                                                             ["-t", "c.db", "ha-net", "x1", "x2"],
                                                             ["-t", "c.db", "hr-net", "x1", "x2"]])
    assert status == 4, errs
    assert says in errs
    assert out == command_help(argv[1] if argv[0] == "-p" else argv[0])
    con = sqlite3.connect(os.path.join(tmp, "work", "c.db"))
    assert con.execute(query).fetchone()[0] in (None, 0)
    con.close()


def test_rename_keeps_the_monitor_rule_and_the_checker_names_the_monitor(tmp_path):
    """rename-node refuses the name that would give service web on the node
    the monitor _NET_db_backup_web that backup_web on db has (as sa-vip
    refuses it), changing nothing; and a database that holds such a pair
    anyway gets a config-make refusal that names the monitor."""
    tmp = str(tmp_path)
    pre = [["-t", "c.db", "ga-name", "alpha"], ["-t", "c.db", "-p", "ha-net", "x", "db"],
           ["-t", "c.db", "sa-vip", "web", "10.0.0.1", "-i", "e0", "-n", "x"],
           ["-t", "c.db", "sa-vip", "backup_web", "10.0.0.2", "-i", "e0", "-n", "db"]]
    status, out, errs = run(tmp, ["-t", "c.db", "rename-node", "x", "db_backup"], pre=pre)
    assert status == 41, errs
    assert "_NET_db_backup_web" in errs
    db = os.path.join(tmp, "work", "c.db")
    con = sqlite3.connect(db)
    assert con.execute("SELECT DISTINCT server_name FROM vips WHERE service_name = 'web'").fetchall() == [("x",)]
    con.execute("UPDATE vips SET server_name = 'db_backup' WHERE server_name = 'x'")
    con.execute("UPDATE servers SET server_name = 'db_backup' WHERE server_name = 'x'")
    con.execute("UPDATE heartbeats SET source_node = 'db_backup' WHERE source_node = 'x'")
    con.execute("UPDATE heartbeats SET destination_node = 'db_backup' WHERE destination_node = 'x'")
    con.commit()
    con.close()
    status, out, errs = run(tmp, ["-t", "c.db", "--use-primary", "config-make", "out.cfg"])
    assert status == 51, errs
    assert "monitor name already in use: `_NET_db_backup_web'" in errs
