"""Loads the module from the build tree and gives each test a node state
of its own (the stand-ins read it from QZM_PLATFORM_DIR)."""

import json
import os
import sqlite3
import sys

import pytest

BUILD = os.environ.get("QZM_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE = os.environ.get("QZM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(BUILD, "lib"))
FIXTURE = os.path.join(os.path.dirname(__file__), "fixtures", "pools.json")


class Node:
    def __init__(self, folder):
        self.folder = folder
        self.db = os.path.join(folder, "platform.db")
        with open(os.path.join(SOURCE, "platform", "store", "schema.sql")) as f:
            schema = f.read()
        with sqlite3.connect(self.db) as db:
            db.executescript(schema)

    def sql(self, statement, params=()):
        with sqlite3.connect(self.db) as db:
            db.execute(statement, params)

    def pool(self, description, imported=True):
        folder = os.path.join(self.folder, "pools", description["name"])
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "pool.json"), "w") as f:
            json.dump(description, f)
        if imported:
            self.sql("INSERT INTO pool VALUES (?, ?)", (description["name"], folder))

    def fault(self, function, errno_value, count=1):
        self.sql("INSERT OR REPLACE INTO fault VALUES (?, ?, ?, ?)", (function, errno_value, errno_value, count))


@pytest.fixture
def node(tmp_path, monkeypatch):
    monkeypatch.setenv("QZM_PLATFORM_DIR", str(tmp_path))
    return Node(str(tmp_path))


@pytest.fixture
def fixture_pools():
    with open(FIXTURE) as f:
        return json.load(f)


@pytest.fixture
def zfslib():
    import qzm_python_zfslib
    return qzm_python_zfslib
