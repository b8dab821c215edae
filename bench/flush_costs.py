#!/usr/bin/env python3
"""What the writing commands pay to be power-safe: time and fsync calls per
command, side by side for two builds (before and after a change), against a
floor: bench/floor_writes.c doing the least a power-safe command must do
(each file written to a temp name, flushed, renamed; each folder flushed
once; the batch flushed in parallel), with the history Velna keeps per file
(its text copies and index).

    bench/flush_costs.py BEFORE_CLI AFTER_CLI [--rounds 9] [--rows a,b]

Each round runs every row with each build in turn (interleaved, so a change
of the machine's load falls on both), each on a fresh copy of the row's
project and a fresh HOME, opened once untimed. Times are medians in ms: a one-shot command is
its whole process until the reply, beside a one-shot floor (the floor's
whole process, started and ended, as the command's is); the others are the
request in an open session until its reply, beside the floor's own work.
fsyncs are counted once per build with strace (fsync and fdatasync), from
the request to its reply, the link index's saver left out (it runs a moment
after a change, on its own thread, so on a busy machine it may fall before
the reply or after it): the count is the command's own at any load. The
saver's writes, and whatever else runs after the last reply until the
process ends, are counted apart: their fsyncs and bytes written. The load
average is printed before and after.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KB20 = "".join("Line %05d of a note of twenty kilobytes, written whole.\n" % i for i in range(350))[:20480]


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def note(i):
    return "# Note %d\n\n%s" % (i, "The old text of note %d, a line long.\n" % i * 40)


def proposal(root, changes):
    body = {"proposals": {"p1": {"id": "p1", "description": "a change", "timestamp": "2026-01-02T03:04:05Z",
                                 "status": "pending", "changes": changes}}}
    write(root, ".velna_proposals.json", json.dumps(body))


def version_key(rel):
    # The floor only needs a folder per file; its name does not matter.
    return hashlib.sha256(rel.encode()).hexdigest()[:16]


def blob(text):
    return ".velna.nosync/content/%s.md" % hashlib.sha256(text.encode()).hexdigest()


# Each row: makes its project in `root` (and files to bring in under `ext`),
# and answers (requests before, the measured requests, one-shot, floor plan).
# A floor plan is a list of steps for floor_writes ("D path", "R path
# bytes", "C path bytes") relative to the project.

def row_write_file_one_shot(root, ext):
    write(root, "note.md", note(0))
    return [], [("write_file", {"path": "note.md", "content": KB20})], True, [("R", "note.md", len(KB20))]


def row_write_file_session(root, ext):
    write(root, "note.md", note(0))
    requests = [("write_file", {"path": "note.md", "content": KB20[:-3] + "%03d" % i}) for i in range(200)]
    return [], requests, False, [("R", "note.md", len(KB20))]


def row_edits_session(root, ext):
    write(root, "note.md", KB20)
    requests, text = [], KB20
    for i in range(50):
        edits = [{"from": 100 + i, "to": 101 + i, "insert": "#"}]
        requests.append(("write_file_edits", {"path": "note.md", "baseHash": hashlib.sha256(text.encode()).hexdigest(),
                                              "edits": edits}))
        text = text[:100 + i] + "#" + text[101 + i:]
    return [], requests, False, [("R", "note.md", len(KB20))]


def accept_edits(count):
    def row(root, ext):
        changes, plan = [], []
        for i in range(count):
            rel = "notes/n%d.md" % i
            old, new = note(i), note(i).replace("old text", "accepted text")
            write(root, rel, old)
            changes.append({"file_path": rel, "operation": "edit", "description": "e", "new_content": new,
                            "old_content": old})
            plan += [("R", rel, len(new)), ("C", blob(old), len(old)), ("C", blob(new), len(new)),
                     ("D", ".velna.nosync/versions/" + version_key(rel), 0),
                     ("R", ".velna.nosync/versions/%s/index.json" % version_key(rel), 400)]
        proposal(root, changes)
        plan += [("R", ".velna_proposals.json", 200 * count), ("R", ".velna.nosync/activity.json", 400)]
        return [], [("accept_proposal", {"id": "p1"})], False, plan
    return row


def accept_new_files(root, ext):
    changes, plan = [], []
    for i in range(100):
        rel = "made/c%d.md" % i
        text = note(i)
        changes.append({"file_path": rel, "operation": "create", "description": "c", "new_content": text})
        plan += [("R", rel, len(text)), ("C", blob(text), len(text)),
                 ("D", ".velna.nosync/versions/" + version_key(rel), 0),
                 ("R", ".velna.nosync/versions/%s/index.json" % version_key(rel), 400)]
    write(root, "made/readme.md", "# Made\n")
    proposal(root, changes)
    plan += [("R", ".velna_proposals.json", 20000), ("R", ".velna.nosync/activity.json", 400)]
    return [], [("accept_proposal", {"id": "p1"})], False, plan


def accept_two_changes(root, ext):
    write(root, "a.md", note(0))
    write(root, "b.md", note(1))
    new = note(0).replace("old", "new")
    proposal(root, [{"file_path": "a.md", "operation": "edit", "description": "e", "new_content": new,
                     "old_content": note(0)},
                    {"file_path": "b.md", "new_path": "moved/b.md", "operation": "move", "description": "m",
                     "new_content": None, "old_content": None}])
    plan = [("R", "a.md", len(new)), ("C", blob(note(0)), 1000), ("C", blob(new), 1000),
            ("D", "moved", 0), ("R", "moved/b.md", 1000),
            ("D", ".velna.nosync/versions/a", 0), ("R", ".velna.nosync/versions/a/index.json", 400),
            ("R", ".velna_proposals.json", 400), ("R", ".velna.nosync/activity.json", 400)]
    return [], [("accept_proposal", {"id": "p1"})], False, plan


def rename_with_links(root, ext):
    write(root, "target.md", "# Target\n")
    plan = [("R", "aim.md", 0)]
    for i in range(200):
        rel = "notes/n%d.md" % i
        text = note(i) + "See [[target]] and more.\n"
        write(root, rel, text)
        plan += [("R", rel, len(text)), ("C", blob(text), len(text)), ("C", blob(text + "x"), len(text)),
                 ("D", ".velna.nosync/versions/" + version_key(rel), 0),
                 ("R", ".velna.nosync/versions/%s/index.json" % version_key(rel), 600)]
    plan.append(("R", ".velna.nosync/activity.json", 400))
    requests = [("scan_rename_link_updates", {"oldPath": "target.md", "newPath": "aim.md"}),
                ("rename_item", {"oldPath": "target.md", "newPath": "aim.md"}),
                ("apply_rename_link_updates", "REPLACEMENTS")]
    return [("rebuild_graph_index", {})], requests, False, plan


def import_files(root, ext):
    plan = []
    for i in range(1000):
        write(ext, "in/f%d.md" % i, note(i))
        plan.append(("R", "inbox/f%d.md" % i, len(note(i))))
    write(root, "inbox/readme.md", "# Inbox\n")
    sources = [os.path.join(ext, "in/f%d.md" % i) for i in range(1000)]
    return [], [("import_external_files", {"sourcePaths": sources, "destFolder": "inbox"})], False, plan


ROWS = {
    "write_file_one_shot": row_write_file_one_shot,
    "write_file_200_session": row_write_file_session,
    "edits_50_session": row_edits_session,
    "accept_100_edits": accept_edits(100),
    "accept_1000_edits": accept_edits(1000),
    "accept_100_new": accept_new_files,
    "accept_2_changes": accept_two_changes,
    "rename_200_links": rename_with_links,
    "import_1000": import_files,
}


class Session:
    def __init__(self, cli, home, root, wrapper=()):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
        self.p = subprocess.Popen(list(wrapper) + [cli, "--root", root, "--script"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)

    def call(self, command, args):
        self.p.stdin.write(json.dumps({"command": command, "args": args}) + "\n")
        self.p.stdin.flush()
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise RuntimeError("velna-cli ended during " + command)
            if not line.startswith('{"event"'):
                return json.loads(line)

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=300)


def env_for(home):
    return dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                XDG_CONFIG_HOME=os.path.join(home, ".config"), DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")


def fresh(template, scratch):
    """A fresh copy of the row's folders and a fresh HOME."""
    run = tempfile.mkdtemp(dir=scratch)
    shutil.copytree(template, os.path.join(run, "t"), symlinks=True)
    home = os.path.join(run, "home")
    os.makedirs(home)
    return run, os.path.join(run, "t", "proj"), home


def measure(cli, template, scratch, row, trace=None):
    """ms of the measured requests (their fsyncs in `trace` when given), in
    a project and HOME this build opened once before (the per-user and
    data folders made, as on every run but the first)."""
    setup, requests, one_shot, _ = row
    run, root, home = fresh(template, scratch)
    subprocess.run([cli, "--root", root, "get_platform"], env=env_for(home), capture_output=True, timeout=300)
    wrapper = ["strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,write,pwrite64,writev,renameat2,rename",
               "-o", trace] if trace else []
    try:
        if one_shot:
            command, args = requests[0]
            started = time.perf_counter()
            p = subprocess.run(wrapper + [cli, "--root", root, command, json.dumps(args)], env=env_for(home),
                               capture_output=True, text=True, timeout=300)
            took = (time.perf_counter() - started) * 1000
            if p.returncode != 0:
                raise RuntimeError(p.stderr)
            return took
        s = Session(cli, home, root, wrapper)
        for command, args in setup:  # untimed, with the warm-up's reply last
            s.call(command, args)
        s.call("get_platform", {})  # the session is up and the project open
        took, replacements = 0.0, None
        for command, args in requests:
            if args == "REPLACEMENTS":
                args = {"replacements": replacements}
            started = time.perf_counter()
            reply = s.call(command, args)
            took += (time.perf_counter() - started) * 1000
            if "ok" not in reply:
                raise RuntimeError("%s: %s" % (command, reply))
            if command == "scan_rename_link_updates":
                replacements = reply["ok"]
                if len(replacements) < 2:
                    raise RuntimeError("the scan found %d links" % len(replacements))
        s.close()
        return took
    finally:
        shutil.rmtree(run, ignore_errors=True)


def count_fsyncs(cli, template, scratch, row):
    """fsyncs from the request to its reply, the link index's saver left out;
    and the background work (the saver, whenever it ran, and everything
    after the last reply until the process ended): its fsyncs and the bytes
    it wrote."""
    trace = os.path.join(scratch, "trace.txt")
    measure(cli, template, scratch, row, trace)
    one_shot = row[2]
    count, replies, at_reply = 0, 0, []
    background_fsyncs, background_bytes = 0, 0
    written, written_at_reply = 0, []
    saver_folder = {}  # per thread: the folder the saver flushes after placing its file
    unfinished = {}
    with open(trace) as f:
        for line in f:
            tid = line.split(" ", 1)[0]
            # A call split by another thread's is read whole where it ends.
            if line.rstrip().endswith("<unfinished ...>"):
                unfinished[tid] = line.rstrip()[:-len("<unfinished ...>")]
                continue
            if "resumed>" in line and tid in unfinished:
                line = unfinished.pop(tid) + line.split("resumed>", 1)[1]
            if 'write(1<' in line and '"{\\"' in line:
                replies += 1
                at_reply.append(count)
                written_at_reply.append(written)
                continue
            saver = "graph_index" in line
            if saver and re.search(r"\brename", line):
                saver_folder[tid] = True
            if re.search(r"\b(fsync|fdatasync)\(", line):
                if saver or saver_folder.pop(tid, False) and ".velna.nosync>" in line:
                    background_fsyncs += 1
                else:
                    count += 1
            elif re.search(r"\bp?write(64|v)?\(", line) and not re.search(r"\bwrite\((1|2)<", line):
                done = re.search(r"= (\d+)\s*$", line)
                if done:
                    if saver:
                        background_bytes += int(done.group(1))
                    else:
                        written += int(done.group(1))
    os.remove(trace)
    after = (count - at_reply[-1] + background_fsyncs, written - written_at_reply[-1] + background_bytes) \
        if at_reply else (background_fsyncs, background_bytes)
    if one_shot:
        return (at_reply[0] if at_reply else count), after
    # Replies: the set-up's and the warm-up's, then each request measured.
    return at_reply[-1] - at_reply[len(at_reply) - len(row[1]) - 1], after


def floor_ms(floor, template, scratch, row):
    run, root, _ = fresh(template, scratch)
    try:
        plan = "".join("%s %s %d\n" % (k, os.path.join(root, p), n) for k, p, n in row[3])
        made = {p for k, p, _ in row[3] if k == "D"}
        for _, p, _ in row[3]:  # the folders the plan does not make are there, as in the project
            if os.path.dirname(p) not in made:
                os.makedirs(os.path.dirname(os.path.join(root, p)), exist_ok=True)
        started = time.perf_counter()
        p = subprocess.run([floor], input=plan, capture_output=True, text=True, timeout=300)
        whole = (time.perf_counter() - started) * 1000
        if p.returncode != 0:
            raise RuntimeError("floor failed")
        # A one-shot command is timed as a whole process: so is its floor.
        return whole if row[2] else float(p.stdout.strip())
    finally:
        shutil.rmtree(run, ignore_errors=True)


def load():
    return open("/proc/loadavg").read().split()[:3]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--rows", default=",".join(ROWS))
    ap.add_argument("--scratch", default=None, help="where the copies go (default: a temp folder)")
    a = ap.parse_args()
    scratch = tempfile.mkdtemp(dir=a.scratch)
    floor = os.path.join(scratch, "floor_writes")
    subprocess.run(["cc", "-O2", "-pthread", "-o", floor, os.path.join(HERE, "floor_writes.c")], check=True)
    print("load before:", " ".join(load()), flush=True)
    print("%-24s %9s %9s %7s %9s %7s %14s  %s" % ("row", "before", "after", "a/b", "floor", "a/fl", "fsyncs b -> a",
                                                "the saver and after the last reply: fsyncs, bytes written b -> a"))
    for name in a.rows.split(","):
        template = os.path.join(scratch, "template-" + name)
        os.makedirs(os.path.join(template, "proj"))
        os.makedirs(os.path.join(template, "ext"))
        row = ROWS[name](os.path.join(template, "proj"), os.path.join(template, "ext"))
        times = {"before": [], "after": [], "floor": []}
        for _ in range(a.rounds):
            times["before"].append(measure(a.before, template, scratch, row))
            times["after"].append(measure(a.after, template, scratch, row))
            times["floor"].append(floor_ms(floor, template, scratch, row))
        per = len(row[1]) if name.endswith("session") else 1
        med = {k: statistics.median(v) / per for k, v in times.items()}
        (fb, after_b), (fa, after_a) = (count_fsyncs(c, template, scratch, row) for c in (a.before, a.after))
        fb, fa = fb / per, fa / per
        print("%-24s %9.2f %9.2f %7.2f %9.2f %7.2f %6g -> %g  %d, %d -> %d, %d" % (
            name, med["before"], med["after"], med["after"] / med["before"], med["floor"],
            med["after"] / med["floor"], fb, fa, after_b[0], after_b[1], after_a[0], after_a[1]), flush=True)
        shutil.rmtree(template)
    print("load after:", " ".join(load()))
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
