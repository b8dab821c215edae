#!/usr/bin/env python3
"""What one save by edits costs, through one velna-cli --script session: a
20 KB note (or --kb), saved --saves times in a row, each save one small edit
on the hash the previous one answered, as the page saves while typing.

    bench/save_cost.py build/velna-cli [--saves 500] [--kb 20] [--strace] [--project DIR]

Prints the median and 90th percentile of a save's round trip (request sent
to reply read, in ms). With --strace the same run goes under strace, and the
system calls per save that a writer's turn is made of are counted (flock,
openat, renameat2/rename, fsync), startup subtracted by a run of no saves.
"""
import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def session(cli, root, home, wrap=None):
    env = dict(os.environ, HOME=home)
    args = (wrap or []) + [cli, "--root", root, "--script"]
    return subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, env=env, bufsize=1)


def save_rounds(p, text, saves):
    times = []
    base = hashlib.sha256(text.encode()).hexdigest()
    for i in range(saves):
        edit = {"from": i % 1000, "to": i % 1000, "insert": "x"}
        line = json.dumps({"command": "write_file_edits",
                           "args": {"path": "note.md", "baseHash": base, "edits": [edit]}})
        started = time.perf_counter()
        p.stdin.write(line + "\n")
        p.stdin.flush()
        reply = json.loads(p.stdout.readline())
        times.append((time.perf_counter() - started) * 1000)
        if "ok" not in reply:
            raise SystemExit(f"save {i} refused: {reply}")
        base = reply["ok"]
    return times


def counted_calls(cli, root, home, text, saves):
    out = os.path.join(home, "strace.txt")
    with open(os.path.join(root, "note.md"), "w") as f:
        f.write(text)
    p = session(cli, root, home, ["strace", "-f", "-c", "-o", out,
                                  "-e", "trace=flock,openat,renameat2,rename,renameat,fsync,fdatasync"])
    save_rounds(p, text, saves)
    p.stdin.close()
    p.wait()
    calls = {}
    for row in open(out):
        parts = row.split()
        if len(parts) >= 5 and parts[-1].isidentifier() and parts[3].isdigit() and parts[-1] != "total":
            calls[parts[-1]] = int(parts[3])
    return calls


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("--saves", type=int, default=500)
    ap.add_argument("--kb", type=int, default=20)
    ap.add_argument("--strace", action="store_true")
    ap.add_argument("--project", help="a large project (bench/make_bench_project.py --links) the note is saved "
                                      "in, its link index built first: what a save costs there, the link index's "
                                      "upkeep after each reply included")
    a = ap.parse_args()
    cli = os.path.abspath(a.cli)
    text = ("a" * 63 + "\n") * (a.kb * 1024 // 64)
    work = tempfile.mkdtemp(prefix="velna-save-cost-")
    try:
        root, home = os.path.join(work, "project"), os.path.join(work, "home")
        if a.project:
            shutil.copytree(a.project, root, symlinks=True)
        else:
            os.makedirs(root)
        os.makedirs(home)
        with open(os.path.join(root, "note.md"), "w") as f:
            f.write(text)
        if a.project:
            subprocess.run([cli, "--root", root, "rebuild_graph_index"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home), check=True)
        p = session(cli, root, home)
        times = save_rounds(p, text, a.saves)
        p.stdin.close()
        p.wait()
        times.sort()
        print(f"{a.saves} saves of a {a.kb} KB note: median {statistics.median(times):.3f} ms, "
              f"p90 {times[int(len(times) * 0.9)]:.3f} ms")
        if a.strace:
            many = counted_calls(cli, root, home, text, a.saves)
            none = counted_calls(cli, root, home, text, 0)
            for name in sorted(many):
                print(f"  {name}: {(many[name] - none.get(name, 0)) / a.saves:.2f} a save")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
