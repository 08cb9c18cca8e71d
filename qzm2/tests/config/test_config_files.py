"""The configuration files under tests/data/config through `qzmmon -c`.

Each case names a file, the exit status and the lines the check must write,
in order (time stamps stripped). Every "file:line:" line of the output must
be one the case expects, so an extra or a missing parser message fails.
"{crc}" stands for the CRC-16/MCRF4XX of the file's bytes, computed here.
"@HOST@" in a file stands for this host's name (the local machine).
"""
import os
import re
import shutil
import socket
import subprocess
import tempfile

import pytest

SOURCE = os.environ.get("QZM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD = os.environ.get("QZM_BUILD_DIR", os.path.join(SOURCE, "build"))
DATA = os.path.join(SOURCE, "tests", "data", "config")

OK = "Configuration file parsed OK, CRC is 0x{crc}"
M1 = "Machine node1 using IPv4 address 10.0.0.1"
M2 = "Machine node2 using IPv4 address 10.0.0.2"


def one(n):
    return "1 parse error detected in config file." if n == 1 else f"{n} parse errors detected in config file."


def timeouts(line, minimum=3, initial=0, takeover=0):
    return [
        f"{{f}}:{line}: Initial service timeout ({initial}) not configured or too small, "
        f"using minimum of POLL_TIME+1 = {minimum}",
        f"{{f}}:{line}: Takeover service timeout ({takeover}) not configured or too small, "
        f"using minimum of POLL_TIME+1 = {minimum}",
    ]


CASES = {
    # Valid files.
    "valid_minimal": (0, [M1, OK]),
    "valid_two_nodes": (0, [M1, M2, OK]),
    "valid_full": (0, ["Machine 3rd.example.com using IPv4 address 10.0.0.3"] + timeouts(69, 4) + timeouts(72, 4) + [OK]),
    "valid_no_final_comment_newline_ok": (0, [OK]),
    "valid_hex_poll_time": (0, [OK]),
    "valid_quoted_description": (0, [OK]),
    "valid_ipdevice_monitor_twice": (0, [OK]),
    "valid_source_port_listen": (0, [OK]),
    "valid_mutual_three": (0, [OK]),
    "valid_local_host": (0, ["Machine @HOST@ using IPv4 address 10.0.0.1", OK]),
    # An event queue that is no multiple of 8 ahead of a local instance and disc slot.
    "valid_event_q_odd": (0, ["Machine @HOST@ using IPv4 address 10.0.0.1", M2, OK]),
    "svc_e0014_ok_other_medium": (0, [OK]),
    "svc_via_tag_service": (0, [OK]),
    "svc_timeouts_minimum": (0, timeouts(10, 5, initial=2) + [OK]),
    # Token examples.
    "tok_keyword_case": (1, ["{f}:1: syntax error: `poll_time'", one(1)]),
    "tok_net5": (1, ["{f}:2: syntax error: `NET_5'"]),
    "tok_inet6_case": (1, ["{f}:1: Can't resolve host address for machine: `Inet6'",
                           "{f}:1: syntax error: `fe80::1'", one(2)]),
    "tok_hex_range": (1, ["{f}:1: Bad poll time, must be between 1 and 20.: `0x15'", one(1)]),
    "tok_0x_word": (1, ["{f}:1: syntax error: `0x'"]),
    "tok_minus_minus": (1, ["{f}:1: syntax error: `--5'"]),
    "tok_description_name": (1, ["{f}:1: syntax error: `test'"]),
    "tok_setenv_integer": (1, ["{f}:6: syntax error: `5'"]),
    "tok_dotted_machine": (1, ["{f}:1: syntax error: `node1.example.com'"]),
    "tok_ipv6_without_inet6": (1, ["{f}:1: Can't resolve host address for machine: `fe80::1'",
                                   "{f}:1: syntax error: `fe80::1'", one(2)]),
    "tok_disc_device_name": (1, ["{f}:2: syntax error: `c1t0d0'"]),
    "tok_hash_in_word": (1, ["{f}:1: syntax error: `a#b'"]),
    # How files end.
    "end_no_final_newline": (1, [M1, M2, "{f}:10: syntax error: `'", one(1)]),
    "end_comment_no_newline": (1, ["{f}:5: syntax error: `#'"]),
    "end_unterminated_quote": (1, ["{f}:1: syntax error: `POLL_TIME'"]),
    # The quote swallows a line feed: the poll time on line 4 is reported on line 3.
    "end_unterminated_quote_later": (1, ["{f}:3: Bad poll time, must be between 1 and 20.: `99'", one(1)]),
    "end_lone_quote": (1, ["{f}:5: syntax error: `\"'"]),
    "end_empty": (1, ["{f}:1: syntax error: `'"]),
    "end_only_globals": (1, ["{f}:2: syntax error: `'"]),
    # The parser's stack is bounded: 12000 nested parentheses are refused.
    "end_deep_nesting": (1, ["{f}:5: memory exhausted: `('", one(1)]),
    # Global settings and their limits.
    "glob_counted_two": (1, ["{f}:1: Bad poll time, must be between 1 and 20.: `25'",
                             "{f}:3: syntax error: `FOO'", one(2)]),
    "glob_poll_time": (1, ["{f}:1: Bad poll time, must be between 1 and 20.: `0'",
                           "{f}:2: Bad poll time, must be between 1 and 20.: `21'", one(2)]),
    "glob_script_timeout": (1, ["{f}:1: Bad script timeout, must be 0 or between 10 and 3600.: `9'",
                                "{f}:2: Bad script timeout, must be 0 or between 10 and 3600.: `3601'", one(2)]),
    "glob_script_tries": (1, ["{f}:1: Bad script try count, must be between 1 and 32.: `0'",
                              "{f}:2: Bad script try count, must be between 1 and 32.: `33'", one(2)]),
    "glob_machine_defaults": (1, [
        "{f}:1: Bad realtime priority, must be between -1 and 24.: `-2'",
        "{f}:2: Bad realtime priority, must be between -1 and 24.: `25'",
        "{f}:4: Bad priority, must be between 0 and 20.: `21'",
        "{f}:5: Bad priority, must be between 0 and 20.: `-21'",
        "{f}:7: Bad netbeat count, must be between 1 and 5.: `0'",
        "{f}:8: Bad netbeat count, must be between 1 and 5.: `6'",
        "{f}:13: Bad realtime priority, must be between -1 and 24.: `30'",
        one(7)]),
    "glob_event_q_negative": (1, ["{f}:1: Bad event queue size, must be between 0 and 1048576.: `-4'"]),
    "glob_syslog_unknown": (1, ["{f}:1: Unknown syslog facility code: `local9'", one(1)]),
    "glob_hourly_logging": (1, ["{f}:1: HOURLY_LOGGING should be followed by YES or NO: `maybe'"]),
    "glob_notify_twice": (1, ["{f}:2: NORLITH_NOTIFY defined more than once: `/bin/sh'"]),
    "glob_notify_missing": (1, ["{f}:1: Missing norlith event notifier file: `/nonexistent/notifier'"]),
    "glob_ipdev_monitor_range": (1, ["{f}:1: IPdevice monitoring value out of range: `100'"]),
    "glob_ipdev_monitor_multiple": (1, ["{f}:3: Multiple IPdevice monitoring specifications: `4'"]),
    "glob_fcdev_twice": (1, ["{f}:2: Duplicate FCDEV_MONITOR line: `3'"]),
    "glob_backoff_first": (1, ["{f}:1: First disc heartbeat backoff out of range: `100'"]),
    "glob_backoff_multiplier": (1, ["{f}:1: Disc heartbeat backoff multiplier out of range 1-20: `100'"]),
    "glob_backoff_limit": (1, ["{f}:1: Disc heartbeat backoff limit out of range: `86401'"]),
    "glob_source_port_reopen": (1, ["{f}:1: May not reopen net heartbeat listen port as sorce port: `1195'"]),
    "glob_source_port_out_of_range": (1, ["{f}:1: Bad port number, must be between 0 and 65535.: `70000'", one(1)]),
    "glob_source_port_reopen_out_of_range": (1, ["{f}:1: Bad port number, must be between 0 and 65535.: `65536'",
                                                 one(1)]),
    "glob_relay_name_in_use": (1, ["{f}:1: monitor name already in use"]),
    "glob_relay_twice": (1, ["{f}:2: monitor name already in use"]),
    "glob_after_machine": (1, ["{f}:5: syntax error: `POLL_TIME'"]),
    "glob_protocol_word": (1, ["{f}:1: syntax error: `both'"]),
    "glob_ui_hint_no_equals": (1, ["{f}:1: syntax error: `b'"]),
    # Machine sections.
    "mach_duplicate": (1, ["{f}:5: Machine name in use, duplicate machine section: `10.0.0.3'"]),
    "mach_relay_name": (1, ["{f}:4: monitor name already in use: `10.0.0.2'"]),
    "mach_host_twice": (1, ["{f}:2: This host matches multiple MACHINE definitions: `10.0.0.2'"]),
    "mach_loopback_net": (1, ["{f}:2: Loopback net heartbeat"]),
    "mach_loopback_disc": (1, ["{f}:2: Loopback disc heartbeat"]),
    "mach_loopback_serial": (1, ["{f}:2: Loopback serial heartbeat: `/dev/ttyS0'"]),
    "mach_disc_too_close": (1, ["Disc heartbeat block numbers must differ by at least 8",
                                "{f}:2: Disc heartbeat block numbers are too close together"]),
    "mach_disc_check_too_close": (1, ["{f}:2: Disc heartbeat block numbers are too close together"]),
    # Ids run per machine: its net lines, then disc, then serial.
    "mach_unknown_peers": (1, [
        OK,
        "Net heartbeat from node1 to unknown machine node7",
        "Net_heartbeat (ID=0) from node1 to node7 state = Unavailable",
        "Disc heartbeat from node1 to unknown machine node8",
        "Disc_heartbeat (ID=2, shm@0x0) from node1 to node8, state = DiscCheck",
        "Serial heartbeat from node1 to unknown machine node9",
        "Serial_heartbeat (ID=3) from node1 to node9, state = Unavailable",
        "Config error: 3 heartbeats to unknown machines.",
        one(3)]),
    "mach_bad_ipv6": (1, ["Invalid IPv6 address string",
                          "{f}:1: Can't resolve host address for machine: `not-an-address'"]),
    "mach_via_unknown": (1, ["{f}:2: Unknown IP address"]),
    "mach_after_service": (1, ["{f}:11: syntax error: `MACHINE'"]),
    "mach_port_out_of_range": (1, ["{f}:2: Bad port number, must be between 0 and 65535.: `70000'", one(1)]),
    # A port checked at the end of its line names itself, not the line's last token.
    "mach_port_via_out_of_range": (1, ["{f}:2: Bad port number, must be between 0 and 65535.: `70000'",
                                       "{f}:3: Bad port number, must be between 0 and 65535.: `99999'", one(2)]),
    # 2^32 must not wrap to 0 (no check) nor 2^32+40 to block 40.
    "mach_disc_check_range": (1, ["{f}:2: Disc heartbeat check block out of range: `4294967296'",
                                  "{f}:3: Disc heartbeat check block out of range: `4294967336'",
                                  "{f}:4: Disc heartbeat check block out of range: `-24'", one(3)]),
    # Service sections.
    "svc_e0014": (1, [OK, "No heartbeat for web from node2 to node1",
                      "E0014: Service(s) configured on hosts which have no mutual heartbeats.", one(1)]),
    "svc_name_in_use": (1, ["{f}:5: Service name in use, duplicate service"]),
    "svc_duplicate": (1, ["{f}:11: Service name in use, duplicate service"]),
    "svc_unknown_server": (1, ["{f}:7: SERVER reference to unknown machine: `node3'"]),
    "svc_duplicate_server": (1, timeouts(8) + ["{f}:8: Duplicate server for this service: `node1'"]),
    "svc_requires_global": (1, ["{f}:6: REQUIRES can not be globally set, should follow a SERVER entry: `db'"]),
    "svc_requires_unknown": (1, ["{f}:8: REQUIRES reference to unknown service: `db'"]),
    "svc_requires_self": (1, ["{f}:8: REQUIRES service can not require itself: `web'"]),
    "svc_requires_duplicate": (1, timeouts(8) + ["{f}:12: REQUIRES duplicate for this server: `db'"]),
    "svc_tag_at_service_level": (1, ["{f}:6: Default IPDEVICE definitions may not have MONITOR_TAGs: `T1'"]),
    "svc_monitor_at_service_level": (1, ["{f}:6: syntax error: `START_MONITOR'"]),
    "svc_monitor_unknown": (1, ["{f}:7: Unknown monitor resource name: `nothere'"]),
    "svc_monitor_before_tag": (1, ["{f}:7: Unknown monitor resource name: `T1'"]),
    "svc_tag_twice": (1, timeouts(8) + ["{f}:9: monitor name already in use: `T1'"]),
    "svc_start_monitor_twice": (1, ["{f}:9: Service instance already has a START_MONITOR definition: `START_MONITOR'"]),
    "svc_run_monitor_twice": (1, ["{f}:9: Service instance already has a RUN_MONITOR definition: `MONITOR'"]),
    "svc_ipdev_address_first": (1, ["{f}:8: IPDEV_ADDRESS appears before an EXTRA_IPDEVICE to associate it with."]),
    "svc_restricted_bad": (1, ["{f}:6: RESTRICTED should be followed by YES or NO: `maybe'"]),
    "svc_no_ipdevice": (1, ["{f}:9: No network interface configured: `SERVER'"]),
    "svc_bad_cidr": (1, ["{f}:5: Bad CIDR netmask: `33'", one(1)]),
    "svc_bad_prefix": (1, ["{f}:5: IPv6 address prefix length out of range 0..128: `129'", one(1)]),
    "svc_timeout_too_large": (1, ["{f}:7: Bad service timeout, must be at most 32767.: `40000'",
                                  "{f}:10: Initial service timeout (0) not configured or too small, "
                                  "using minimum of POLL_TIME+1 = 3", one(1)]),
    "svc_option_late": (1, ["{f}:7: syntax error: `OPTION'"]),
}

STAMP = re.compile(r"^\[\d+ [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d\] ")


def crc16_mcrf4xx(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def checker():
    daemon = os.path.join(BUILD, "bin", "qzmmon")
    if os.access(daemon, os.X_OK):
        return daemon
    return os.path.join(BUILD, "tests", "qzm2_config_check")


def host_name():
    return socket.gethostname().split(".")[0].lower()


def test_crc_reference():
    assert crc16_mcrf4xx(b"123456789") == 0x6F91


def test_every_data_file_has_a_case():
    files = {name[:-5] for name in os.listdir(DATA) if name.endswith(".conf")}
    assert files == set(CASES)


@pytest.mark.parametrize("name", sorted(CASES))
def test_config_file(name, tmp_path):
    status, expected = CASES[name]
    host = host_name()
    with open(os.path.join(DATA, name + ".conf"), "rb") as source:
        data = source.read().replace(b"@HOSTUPPER@", host.upper().encode()).replace(b"@HOST@", host.encode())
    path = tmp_path / (name + ".conf")
    path.write_bytes(data)
    crc = f"{crc16_mcrf4xx(data):04x}"
    expected = [line.replace("{f}", path.name).replace("{crc}", crc).replace("@HOST@", host) for line in expected]

    run = subprocess.run([checker(), "-c", path.name], cwd=tmp_path, capture_output=True, text=True,
                         errors="replace", timeout=30)
    lines = [STAMP.sub("", line) for line in run.stderr.splitlines()]
    assert run.returncode == status, run.stderr

    position = 0
    for line in expected:
        while position < len(lines) and lines[position] != line:
            position += 1
        assert position < len(lines), f"missing or out of order: {line!r}\n{run.stderr}"
        position += 1

    parser_lines = [line for line in lines if line.startswith(path.name + ":")]
    assert parser_lines == [line for line in expected if line.startswith(path.name + ":")], run.stderr
    assert ("Configuration file parsed OK" in run.stderr) == any(
        line.startswith("Configuration file parsed OK") for line in expected), run.stderr


def endless_link(folder):
    os.symlink("/dev/zero", folder / "endless")


def fifo_without_writer(folder):
    os.mkfifo(folder / "fifo")


def sparse(name, size):
    def make(folder):
        with open(folder / name, "wb") as f:
            f.truncate(size)
    return make


@pytest.mark.parametrize("target, message, make", [
    ("/nonexistent/config", "Can't read config file /nonexistent/config", None),
    (".", "Error reading config file .: Is a directory", None),
    # Neither may hold the check: one never ends, the other never opens.
    ("endless", "Error reading config file endless: not a regular file", endless_link),
    ("fifo", "Error reading config file fifo: not a regular file", fifo_without_writer),
    # A hole of 20 GB is refused by its size, not read through.
    ("huge", "Error reading config file huge: 21474836480 bytes, more than the 16777216 a configuration file may "
             "hold", sparse("huge", 20 << 30)),
    ("over", "Error reading config file over: 16777217 bytes, more than the 16777216", sparse("over", (16 << 20) + 1)),
])
def test_unreadable_file_is_refused(target, message, make, tmp_path):
    if make:
        make(tmp_path)
    run = subprocess.run([checker(), "-c", target], cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert run.returncode == 1, run.stderr
    assert message in run.stderr
    assert "parsed OK" not in run.stderr


def test_a_file_at_the_size_limit_is_read(tmp_path):
    # 16 MiB of comment: long, but within the limit, and parsed.
    path = tmp_path / "long.conf"
    with open(os.path.join(DATA, "valid_two_nodes.conf"), "rb") as source:
        data = source.read().replace(b"@HOSTUPPER@", host_name().upper().encode()).replace(b"@HOST@",
                                                                                           host_name().encode())
    room = (16 << 20) - len(data)
    last = room % 1024
    filler = (b"#" + b"x" * 1022 + b"\n") * (room // 1024) + (b"#" + b"x" * (last - 2) + b"\n" if last > 1
                                                                else b"\n" * last)
    path.write_bytes(data + filler)
    assert path.stat().st_size == 16 << 20
    run = subprocess.run([checker(), "-c", path.name], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert "a configuration file may hold" not in run.stderr
    assert run.returncode == 0 and "Configuration file parsed OK" in run.stderr, run.stderr


def test_check_needs_neither_root_nor_shared_memory():
    """The check runs as an ordinary user and leaves no SysV segment behind."""
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an ordinary user")
    folder = tempfile.mkdtemp(prefix="qzm2-config-")
    try:
        os.chmod(folder, 0o755)
        target = os.path.join(folder, "valid_two_nodes.conf")
        shutil.copyfile(os.path.join(DATA, "valid_two_nodes.conf"), target)
        os.chmod(target, 0o644)
        # The build tree may sit where an ordinary user cannot reach it.
        program = os.path.join(folder, "checker")
        shutil.copy(checker(), program)
        os.chmod(program, 0o755)
        check_as_nobody(program, target)
    finally:
        shutil.rmtree(folder)


def check_as_nobody(program, target):
    def become_nobody():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    segments_before = subprocess.run(["ipcs", "-m"], capture_output=True, text=True).stdout
    run = subprocess.run([program, "-c", target], capture_output=True, text=True, timeout=30,
                         preexec_fn=become_nobody)
    assert run.returncode == 0, run.stderr
    assert "Configuration file parsed OK" in run.stderr
    assert subprocess.run(["ipcs", "-m"], capture_output=True, text=True).stdout == segments_before
