"""The printers' JSON golden files are JSON, with the shapes scripts read."""
import json
import pathlib

import pytest

GOLDEN = pathlib.Path(__file__).parent / "data" / "printers"


@pytest.mark.parametrize("path", sorted(GOLDEN.glob("*.json")), ids=lambda p: p.name)
def test_golden_parses(path):
    json.loads(path.read_text())


def test_nested_member_is_one_member_with_a_comma():
    text = (GOLDEN / "hg_nested.json.part").read_text()
    assert text.endswith("],\n")
    assert json.loads("{" + text.rstrip().rstrip(",") + "}") == {"HostGroups": ["hg1", 'empty"group']}


def test_quote_in_a_name_survives():
    doc = json.loads((GOLDEN / "hg_verbose.json").read_text())
    assert doc["HostGroups"]['empty"group'] == {"Name": 'empty"group', "Members": []}
    lu = json.loads((GOLDEN / "lu_verbose.json").read_text())["LogicalUnits"]
    assert lu["600144F0000000000000000000000001"]["Alias"] == 'say "hi"'


def test_extended_numbers_bare_and_camel_case_only_on_lu_keys():
    units = json.loads((GOLDEN / "lu_extended_camel.json").read_text())["logicalUnits"]
    first, second = units
    assert first["GUID"] == "600144F0000000000000000000000001"
    assert first["size"] == 1073741824 and first["blockSize"] == 512
    assert first["viewEntryCount"] == 2
    assert first["viewEntries"][1] == {"index": 1, "hostGroup": "hg1", "targetGroup": "all", "LUN": 5}
    assert first["vendorID"] == "VNQ" and first["productID"] == "prop unavailable in standby"
    assert second["viewEntryCount"] == -1 and second["size"] == -1
    plain = json.loads((GOLDEN / "lu_verbose.json").read_text())["LogicalUnits"]
    assert plain["600144F0000000000000000000000002"]["ViewEntryCount"] == "unknown"
    assert plain["600144F0000000000000000000000001"]["MetaFile"] == ""
    views = json.loads((GOLDEN / "view_verbose.json").read_text())["Views"]
    assert views["600144F0000000000000000000000001_1"]["TargetGroup"] == "tg1"
    assert json.loads((GOLDEN / "state.json").read_text())["State"]["ALUANode"] == "unknown"


def test_iscsi_targets_secrets_and_quotes():
    targets = json.loads((GOLDEN / "targets_verbose.json").read_text())["Targets"]
    t1 = targets["iqn.2010-01.com.example:t1"]
    assert t1["Alias"] == 'port "one"'
    assert t1["TargetChapSecretV"] == "target-secret1"
    assert t1["TpgTags"] == {"5": "5", "web": "2"}
    assert t1["SessionCount"] == "2"
    assert t1["Sessions"]["0"]["LoggedInSince"] == "Thu Jan  1 00:00:00 2026"
    assert t1["Sessions"]["1"]["LoggedInSince"] == "unknown"
    plain = targets["iqn.2010-01.com.example:" + "x" * 36]
    # -X on a target whose secret is unset shows an empty value.
    assert plain["TargetChapSecret"] == "" and plain["TargetChapSecretV"] == ""
    assert plain["TpgTags"] == {} and plain["Sessions"] == {}
    assert json.loads((GOLDEN / "targets_none.json").read_text()) == {"Targets": {}}


def test_iscsi_defaults_and_initiators():
    text = (GOLDEN / "defaults_nested.json.part").read_text()
    assert text.startswith("    \"Defaults\"") and text.endswith("},\n")
    defaults = json.loads("{" + text.rstrip().rstrip(",") + "}")["Defaults"]
    assert defaults["RadiusSecret"] == "set" and "RadiusSecretV" not in defaults
    shown = json.loads((GOLDEN / "defaults_secret.json").read_text())["Defaults"]
    assert shown["RadiusSecretV"] == "radius-secret-1"
    initiators = json.loads((GOLDEN / "initiators_verbose.json").read_text())["Initiators"]
    assert initiators["iqn.1998-01.com.example:h2"] == {
        "Name": "iqn.1998-01.com.example:h2", "ChapUser": "", "ChapSecret": ""}
