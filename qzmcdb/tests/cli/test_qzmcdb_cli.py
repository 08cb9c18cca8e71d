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
import sqlite3
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qzmcdb_commands import COMMANDS, HIDDEN, SECTIONS, SWITCHES  # noqa: E402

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


def run(tmp, argv, files=None):
    """Runs qzmcdb with `argv` in tmp/work, /opt being tmp/opt. `files` maps
    paths relative to tmp to their content (text), or to good_db."""
    opt = os.path.join(tmp, "opt")
    os.makedirs(os.path.join(tmp, ETC), exist_ok=True)
    os.makedirs(os.path.join(tmp, "opt/VNQ/QZM-5/log"), exist_ok=True)
    os.makedirs(os.path.join(tmp, "work"), exist_ok=True)
    for rel, content in (files or {}).items():
        path = os.path.join(tmp, rel)
        if content is good_db:
            good_db(path)
        else:
            with open(path, "w") as f:
                f.write(content)
    script = 'mount --bind "$1" /opt && cd "$2" && shift 2 && exec -a qzmcdb "$0" "$@"'
    p = subprocess.run(["unshare", "--mount", "--map-root-user", "--", "bash", "-c", script,
                        QZMCDB, opt, os.path.join(tmp, "work")] + argv,
                       capture_output=True, timeout=60)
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
        {SETTINGS: "DATABASE_PATH rel.db\n"}),
    row("write-settings-c", ["-v", "-t", "/x/db", "-c", "s.cfg", "-W"], 0, w_out, w_err, None,
        {"work/s.cfg": "DATABASE_PATH /x/db\n", SETTINGS: None}),
    row("write-settings-t-after", ["-W", "-t", "/x/db"], 8, "", err("-t flag not specified"), None,
        {SETTINGS: None}),
    row("write-settings-c-after", ["-t", "/x/db", "-W", "-c", "s.cfg"], 0, "", "", None,
        {SETTINGS: "DATABASE_PATH /x/db\n", "work/s.cfg": None}),
    row("write-settings-replaces", ["-t", "new.db", "-W"], 0, "", "", {SETTINGS: "DATABASE_PATH old.db\n#x\n"},
        {SETTINGS: "DATABASE_PATH new.db\n"}),
    row("write-settings-no-dir", ["-t", "/x/db", "-c", "nodir/s.cfg", "-W"], 14, "",
        err("failed to open file for writing: No such file or directory"), None, {"work": {}}),
    row("write-settings-directory", ["-t", "/x/db", "-c", ".", "-W"], 14, "",
        err("failed to open file for writing: Is a directory"), None, {"work": {}}),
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
                assert f.read() == content


@pytest.mark.parametrize("word", [w for w, _, _ in COMMANDS.values()])
def test_help_of_every_command(tmp_path, word):
    status, stdout, stderr = run(str(tmp_path), ["-H", word])
    assert (status, stdout, stderr) == (0, command_help(word), "")


def test_argument_log_masks_secret_values(tmp_path):
    """With debug logging on, the argument words reach the log, but not the
    values stored under a secret key (nor a secret default of a read)."""
    log = os.path.join(str(tmp_path), "opt/VNQ/QZM-5/log/qzmcdb.log")
    run(str(tmp_path), ["-l", "-t", "x.db", "create", "kxtoken_a", "s3cret-1", "a description"])
    run(str(tmp_path), ["-l", "-t", "x.db", "-g", "update", "plain#visible", "prop_noti_x#s3cret-2#desc"])
    run(str(tmp_path), ["-l", "-t", "x.db", "read", "prop_ADS_HPw", "-Ds3cret-3"])
    run(str(tmp_path), ["-l", "-t", "x.db", "read", "prop_ADS_IDw", "-D", "s3cret-4"])
    run(str(tmp_path), ["-l", "-t", "x.db", "create", "ordinary", "shown-value"])
    with open(log) as f:
        text = f.read()
    assert "s3cret" not in text
    for line in ("argv[6] = ****", "argv[7] = a description", "argv[6] = plain#visible",
                 "argv[7] = prop_noti_x#****#desc", "argv[6] = -D****", "argv[7] = ****", "argv[6] = shown-value"):
        assert "CDB_CLI::cmd_line(): " + line + "\n" in text, line
