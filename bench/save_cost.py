#!/usr/bin/env python3
"""What one save by edits costs, through one velna-cli --script session: a
20 KB note (or --kb), saved --saves times in a row, each save one small edit
on the hash the previous one answered, as the page saves while typing.

    bench/save_cost.py build/velna-cli [OTHER_CLI ...] [--saves 500] [--kb 20] [--strace] [--project DIR]

Beside each build's saves, the floor: bench/floor_writes.c replacing a file
of the note's size on the same file system (written to a temp file, flushed,
renamed, its folder flushed), the least a power-safe save does. The builds'
saves and the floor take turns (save by each build, then the floor), so a
change of the machine's load falls on all of them alike.

Prints, per build, the median and 90th percentile of a save's round trip
(request sent to reply read, in ms) and its median over the floor's. With
--strace the same run goes under strace, and the system calls per save that
a writer's turn is made of are counted (flock, openat, renameat2/rename,
fsync), startup subtracted by a run of no saves.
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

HERE = os.path.dirname(os.path.abspath(__file__))


def session(cli, root, home, wrap=None):
    env = dict(os.environ, HOME=home)
    args = (wrap or []) + [cli, "--root", root, "--script"]
    return subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, env=env, bufsize=1)


def save_once(p, base, i):
    """One save by an edit on `base`: its round trip in ms and the new hash."""
    edit = {"from": i % 1000, "to": i % 1000, "insert": "x"}
    line = json.dumps({"command": "write_file_edits", "args": {"path": "note.md", "baseHash": base, "edits": [edit]}})
    started = time.perf_counter()
    p.stdin.write(line + "\n")
    p.stdin.flush()
    while True:
        reply = json.loads(p.stdout.readline())
        if "event" not in reply:
            break
    took = (time.perf_counter() - started) * 1000
    if "ok" not in reply:
        raise SystemExit(f"save {i} refused: {reply}")
    return took, reply["ok"]


def save_rounds(p, text, saves):
    times = []
    base = hashlib.sha256(text.encode()).hexdigest()
    for i in range(saves):
        took, base = save_once(p, base, i)
        times.append(took)
    return times


def floor_save(floor, folder, size):
    """ms the floor takes to replace a file of `size` bytes in `folder`."""
    r = subprocess.run([floor], input="R %s %d\n" % (os.path.join(folder, "note.md"), size), capture_output=True,
                       text=True, check=True)
    return float(r.stdout.strip())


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
    ap.add_argument("cli", nargs="+", help="one or more builds' velna-cli, compared in turns")
    ap.add_argument("--saves", type=int, default=500)
    ap.add_argument("--kb", type=int, default=20)
    ap.add_argument("--strace", action="store_true")
    ap.add_argument("--project", help="a large project (bench/make_bench_project.py --links) the note is saved "
                                      "in, its link index built first: what a save costs there, the link index's "
                                      "upkeep after each reply included")
    a = ap.parse_args()
    clis = [os.path.abspath(c) for c in a.cli]
    text = ("a" * 63 + "\n") * (a.kb * 1024 // 64)
    work = tempfile.mkdtemp(prefix="velna-save-cost-")
    try:
        floor = os.path.join(work, "floor_writes")
        subprocess.run(["cc", "-O2", "-pthread", "-o", floor, os.path.join(HERE, "floor_writes.c")], check=True)
        floor_dir = os.path.join(work, "floor")
        os.makedirs(floor_dir)
        runs = []
        for k, cli in enumerate(clis):
            root, home = os.path.join(work, "project%d" % k), os.path.join(work, "home%d" % k)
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
            runs.append({"cli": cli, "root": root, "home": home, "p": session(cli, root, home),
                         "base": hashlib.sha256(text.encode()).hexdigest(), "times": []})
        floors = []
        print("load before:", " ".join(open("/proc/loadavg").read().split()[:3]), flush=True)
        for i in range(a.saves):
            for r in runs:
                took, r["base"] = save_once(r["p"], r["base"], i)
                r["times"].append(took)
            floors.append(floor_save(floor, floor_dir, len(text) + i + 1))
        for r in runs:
            r["p"].stdin.close()
            r["p"].wait()
        fl = statistics.median(floors)
        where = " in a copy of %s" % a.project if a.project else ""
        print(f"{a.saves} saves of a {a.kb} KB note{where}; floor median {fl:.3f} ms")
        for r in runs:
            times = sorted(r["times"])
            med = statistics.median(times)
            print(f"  {r['cli']}: median {med:.3f} ms, p90 {times[int(len(times) * 0.9)]:.3f} ms, "
                  f"{med / fl:.2f}x the floor")
        print("load after:", " ".join(open("/proc/loadavg").read().split()[:3]))
        if a.strace:
            for r in runs:
                many = counted_calls(r["cli"], r["root"], r["home"], text, a.saves)
                none = counted_calls(r["cli"], r["root"], r["home"], text, 0)
                print(f"  {r['cli']}:")
                for name in sorted(many):
                    print(f"    {name}: {(many[name] - none.get(name, 0)) / a.saves:.2f} a save")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
