"""Ways a database file can be unreadable to qzmcdb, for the tests that
check that such a file is never read as an empty database."""

import contextlib
import os
import random
import sqlite3


def _noise(n):
    """The same bytes on every run: fresh random bytes would, once in a
    while, happen to form a page the library reads without complaint."""
    return random.Random(4096).randbytes(n)


def damage(kind, db):
    if kind == "corrupt":
        with open(db, "r+b") as f:
            f.write(b"\xa5" * 4096)
    elif kind == "truncated":
        os.truncate(db, 5000)
    elif kind == "halved":
        os.truncate(db, os.path.getsize(db) // 2)
    elif kind == "not a database":
        with open(db, "wb") as f:
            f.write(_noise(4096))
    elif kind == "damaged page":
        size = os.path.getsize(db)
        with open(db, "r+b") as f:
            f.seek(4096)
            f.write(_noise(size - 4096))
    elif kind == "missing":
        os.unlink(db)
    elif kind == "empty":
        os.truncate(db, 0)
    elif kind == "properties only":
        con = sqlite3.connect(db)
        tables = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        for t in tables:
            if t != "props":
                con.execute("DROP TABLE %s" % t)
        con.commit()
        con.close()
    elif kind.startswith("damaged table "):
        # The table's root page overwritten: the file opens, the other
        # tables read, this one does not.
        con = sqlite3.connect(db)
        page_size = con.execute("PRAGMA page_size").fetchone()[0]
        root = con.execute("SELECT rootpage FROM sqlite_master WHERE name = ?",
                           (kind[len("damaged table "):],)).fetchone()[0]
        con.close()
        with open(db, "r+b") as f:
            f.seek((root - 1) * page_size)
            f.write(b"\xa5" * page_size)
    elif kind == "unreadable":
        # Owned by a user that the command's namespace does not map, so its
        # root has no right over the file.
        os.chown(db, 54321, 54321)
        os.chmod(db, 0)
    else:
        raise ValueError(kind)


@contextlib.contextmanager
def unreadable(kind, db):
    """The database as `kind` leaves it for the body: "locked" holds an
    exclusive transaction of another connection until the body ends; every
    other kind damages the file."""
    if kind != "locked":
        damage(kind, db)
        yield
        return
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        yield
    finally:
        holder.execute("ROLLBACK")
        holder.close()
