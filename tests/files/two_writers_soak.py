#!/usr/bin/python3
# Two velna-cli sessions on one project for a while: one saves notes by
# edits on the hash of the text it last read or saved, as the page does
# while typing; the other accepts proposals it writes as the connector does,
# takes checkpoints, restores notes from them and from versions, renames,
# deletes and creates notes.
# At the end every save that was answered ok must be somewhere: in a note,
# in the project's history, or in the Trash. A note found at two paths (a
# save bringing an old name back) fails too.
#
#   two_writers_soak.py --cli build/velna-cli [--seconds 300] [--seed N] [--keep] [--prune]
#
# Exit 0 when nothing is lost, 1 otherwise; the figures go to standard output.
import argparse
import hashlib
import json
import os
import queue
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

REPLY_TIMEOUT = 120  # a command that answers nothing this long is a hang
CHANGED = "The file has changed since it was last read or saved"


def env_for(home):
    env = dict(os.environ)
    env["HOME"] = home
    env["XDG_DATA_HOME"] = os.path.join(home, ".local", "share")
    env.pop("XDG_CONFIG_HOME", None)
    return env


class Session:
    """One `velna-cli --script` process; call() sends a request and waits for
    its reply line (event lines are skipped)."""

    def __init__(self, cli, home, project):
        self.proc = subprocess.Popen([cli, "--root", project, "--script"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env_for(home), cwd=home)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if not line.startswith(b'{"event"'):
                self.lines.put(line)
        self.lines.put(None)

    def call(self, command, args=None):
        self.proc.stdin.write((json.dumps({"command": command, "args": {} if args is None else args}) + "\n").encode())
        self.proc.stdin.flush()
        try:
            line = self.lines.get(timeout=REPLY_TIMEOUT)
        except queue.Empty:
            raise RuntimeError("%s: no answer in %d s" % (command, REPLY_TIMEOUT))
        if line is None:
            raise RuntimeError("%s: the session ended (status %s)" % (command, self.proc.poll()))
        reply = json.loads(line)
        return ("ok", reply["ok"]) if "ok" in reply else ("error", reply.get("error", line.decode()))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=REPLY_TIMEOUT + 60)


class Log:
    """What both sessions did, in order, for a look after a failure."""

    def __init__(self):
        self.lines, self.lock, self.start = [], threading.Lock(), time.monotonic()

    def add(self, who, *what):
        with self.lock:
            self.lines.append("%9.3f %s %s" % (time.monotonic() - self.start, who, " ".join(map(str, what))))


LOG = Log()


def notes_of(session):
    kind, files = session.call("list_files")
    if kind != "ok":
        return []
    return [f["path"] for f in files if not f.get("is_directory") and f["path"].endswith(".md")]


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def short(message):
    # Messages name paths; the kind of refusal is what is counted.
    for kind in (CHANGED, "was moved or deleted", "is already there"):
        if kind in message:
            return kind
    return message[:120]


class Typist:
    """Saves by edits as the page does: each save appends a marker of its own
    to the text it last read or saved; on "changed" it reads the note again;
    on "moved or deleted" it lets the note go and opens another."""

    def __init__(self, session, rng, stop):
        self.s, self.rng, self.stop = session, rng, stop
        self.saved = []  # markers answered ok
        self.refused = {}
        self.error = None

    def open_note(self):
        paths = notes_of(self.s)
        if not paths:
            return None, None
        path = self.rng.choice(paths)
        kind, text = self.s.call("read_file", {"path": path})
        return (path, text) if kind == "ok" else (None, None)

    def run(self):
        try:
            path, text = None, None
            while not self.stop.is_set():
                if path is None or self.rng.random() < 0.05:
                    path, text = self.open_note()
                    if path is None:
                        continue
                marker = "S%07d;" % len(self.saved)
                edit = {"from": len(text), "to": len(text), "insert": marker}
                kind, answer = self.s.call("write_file_edits", {"path": path, "baseHash": sha(text), "edits": [edit]})
                LOG.add("save", path, marker, "ok" if kind == "ok" else short(answer))
                if kind == "ok":
                    self.saved.append(marker)
                    text += marker
                    if answer != sha(text):
                        raise RuntimeError("save of %s answered hash %s for another text" % (path, answer))
                    continue
                why = short(answer)
                self.refused[why] = self.refused.get(why, 0) + 1
                if why == CHANGED:
                    kind, text = self.s.call("read_file", {"path": path})
                    if kind != "ok":
                        path = None
                else:
                    path = None
        except Exception as e:  # noqa: BLE001 - reported as the run's failure
            self.error = "saving session: %s" % e


class Reviewer:
    """The other writer: proposals written into the proposals file and
    accepted, checkpoints and restores from them, version restores, renames,
    deletes and creates."""

    def __init__(self, session, rng, stop, project):
        self.s, self.rng, self.stop, self.project = session, rng, stop, project
        self.counts = {}
        self.refused = {}
        self.error = None
        self.serial = 0
        self.next_note = 1000
        self.checkpoints = []

    def count(self, what, kind, answer, path=""):
        LOG.add(what, path, "ok" if kind == "ok" else short(answer))
        if kind == "ok":
            self.counts[what] = self.counts.get(what, 0) + 1
        else:
            key = "%s: %s" % (what, short(answer))
            self.refused[key] = self.refused.get(key, 0) + 1

    def write_proposal(self, pid, path, old, new):
        # As the connector writes it: the whole file, put in place by a rename.
        body = {"proposals": {pid: {"id": pid, "description": "a change", "timestamp": "2026-01-02T03:04:05Z",
                                    "status": "pending",
                                    "changes": [{"file_path": path, "operation": "edit", "description": "e",
                                                 "new_content": new, "old_content": old}]}}}
        target = os.path.join(self.project, ".velna_proposals.json")
        with open(target + ".soak", "w") as f:
            json.dump(body, f)
        os.replace(target + ".soak", target)

    def accept(self, path):
        kind, text = self.s.call("read_file", {"path": path})
        if kind != "ok":
            return
        self.serial += 1
        pid = "soak-%d" % self.serial
        self.write_proposal(pid, path, text, text + "\nP%07d;" % self.serial)
        self.count("accepts", *self.s.call("accept_proposal", {"id": pid}), path="%s %s" % (path, pid))

    def restore_version(self, path):
        kind, versions = self.s.call("get_file_versions", {"filePath": path})
        if kind == "ok" and versions:
            version = self.rng.choice(versions)["version_id"]
            self.count("version restores", *self.s.call("restore_file_to_version",
                                                        {"filePath": path, "versionId": version}), path=path)

    def run(self):
        try:
            while not self.stop.is_set():
                paths = notes_of(self.s)
                path = self.rng.choice(paths) if paths else None
                roll = self.rng.random()
                if path is None or (roll < 0.08 and len(paths) < 12):
                    self.next_note += 1
                    name = "c%d.md" % self.next_note
                    made = self.s.call("create_new_file", {"path": name, "content": "# id N%d\n" % self.next_note})
                    self.count("creates", *made, path=name)
                elif roll < 0.50:
                    self.accept(path)
                elif roll < 0.58:
                    kind, answer = self.s.call("create_checkpoint", {"trigger": "manual", "description": "soak"})
                    self.count("checkpoints", kind, answer)
                    if kind == "ok":
                        self.checkpoints.append(answer["id"])
                elif roll < 0.62 and self.checkpoints:
                    # A note renamed since the checkpoint is not in it: a refusal, counted.
                    self.count("checkpoint file restores", *self.s.call("restore_file_from_checkpoint", {
                        "checkpointId": self.rng.choice(self.checkpoints), "filePath": path}), path=path)
                elif roll < 0.76:
                    self.restore_version(path)
                elif roll < 0.90:
                    self.next_note += 1
                    self.count("renames", *self.s.call("rename_item",
                                                       {"oldPath": path, "newPath": "r%d.md" % self.next_note}),
                               path="%s r%d.md" % (path, self.next_note))
                elif len(paths) > 4:
                    self.count("deletes", *self.s.call("delete_item", {"path": path}), path=path)
        except Exception as e:  # noqa: BLE001 - reported as the run's failure
            self.error = "reviewing session: %s" % e


def all_files(top):
    for folder, _, names in os.walk(top):
        for name in names:
            yield os.path.join(folder, name)


def where_saves_are(base, project, home, markers):
    """For each marker: "note" when a note holds it, else "trash" when the
    Trash does, else "history" when Velna's own stores do, else "lost". The
    proposals file is no place a text can be restored from, so it is left
    out."""
    live, trash, stores = bytearray(), bytearray(), bytearray()
    for path in all_files(base):
        rel = os.path.relpath(path, project)
        top = rel.split(os.sep)[0]
        if os.path.islink(path) or path.endswith(".soak.log"):
            continue
        if "Trash" in path.split(os.sep):
            into = trash
        elif rel.startswith(".."):
            continue
        elif not top.startswith(".velna"):
            into = live
        elif os.path.isdir(os.path.join(project, top)):
            into = stores  # the data folder: versions, checkpoints, content
        else:
            continue  # proposals, reads: no place a text is restored from
        with open(path, "rb") as f:
            into += f.read() + b"\0"
    found = {}
    for m in markers:
        b = m.encode()
        found[m] = "note" if b in live else "trash" if b in trash else "history" if b in stores else "lost"
    return found


def notes_at_two_paths(project):
    seen = {}
    for path in all_files(project):
        rel = os.path.relpath(path, project)
        if rel.split(os.sep)[0].startswith(".velna") or not rel.endswith(".md"):
            continue
        with open(path, "rb") as f:
            first = f.readline().strip()
        seen.setdefault(first, []).append(rel)
    return {k.decode(): v for k, v in seen.items() if len(v) > 1}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--notes", type=int, default=6)
    ap.add_argument("--keep", action="store_true", help="keep the temp folder for a look")
    ap.add_argument("--prune", action="store_true",
                    help="keep the default version pruning (it may drop a displaced save by its rules)")
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    base = tempfile.mkdtemp(prefix="velna-soak-")
    home, project = os.path.join(base, "home"), os.path.join(base, "project")
    os.makedirs(home)
    os.makedirs(project)
    for i in range(a.notes):
        with open(os.path.join(project, "n%d.md" % i), "w") as f:
            f.write("# id N%d\n\nThe first text of note %d.\n" % (i, i))

    typing, reviewing = Session(a.cli, home, project), Session(a.cli, home, project)
    # Pruning drops old versions by the user's rules; a save it drops was not
    # lost to a race, and that is what is counted here (unless --prune).
    kind, answer = ("ok", None) if a.prune else reviewing.call("save_preferences", {"preferences": {"version_pruning": {
        "enabled": False, "recent_hours": 24, "daily_retention_days": 7, "weekly_retention_weeks": 4,
        "max_versions_per_file": 50, "max_total_size_mb": 100}}})
    if kind != "ok":
        print("FAILED: the preferences were refused: " + answer)
        return 1
    stop = threading.Event()
    typist = Typist(typing, random.Random(seed), stop)
    reviewer = Reviewer(reviewing, random.Random(seed + 1), stop, project)
    threads = [threading.Thread(target=typist.run), threading.Thread(target=reviewer.run)]
    started = time.monotonic()
    for t in threads:
        t.start()
    # Ends at the time asked, or at once when a session fails.
    while time.monotonic() - started < a.seconds and all(t.is_alive() for t in threads):
        time.sleep(0.2)
    stop.set()
    for t in threads:
        t.join()
    failures = [e for e in (typist.error, reviewer.error) if e]
    for s in (typing, reviewing):
        try:
            s.close()
        except Exception as e:  # noqa: BLE001
            failures.append("session did not end: %s" % e)

    found = where_saves_are(base, project, home, typist.saved)
    tally = {k: sum(1 for v in found.values() if v == k) for k in ("note", "history", "trash", "lost")}
    twice = notes_at_two_paths(project)
    print("seed %d, %.0f s" % (seed, time.monotonic() - started))
    print("saves answered ok: %d (in a note %d, displaced into history %d, in the Trash %d, lost %d)"
          % (len(typist.saved), tally["note"], tally["history"], tally["trash"], tally["lost"]))
    print("saves refused: %s" % json.dumps(typist.refused, sort_keys=True))
    print("other writer: %s" % json.dumps(reviewer.counts, sort_keys=True))
    print("other writer refused: %s" % json.dumps(reviewer.refused, sort_keys=True))
    print("notes at two paths: %d %s" % (len(twice), json.dumps(twice) if twice else ""))
    lost = [m for m, v in found.items() if v == "lost"]
    if lost:
        failures.append("lost saves: %s" % " ".join(lost[:20]))
    if twice:
        failures.append("notes at two paths")
    if not typist.saved:
        failures.append("no save was answered ok")
    for f in failures:
        print("FAILED: " + f)
    if a.keep or failures:
        with open(os.path.join(base, "soak.log"), "w") as f:
            f.write("\n".join(LOG.lines) + "\n")
        print("project and home kept in %s (what each session did: soak.log)" % base)
    else:
        shutil.rmtree(base, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
