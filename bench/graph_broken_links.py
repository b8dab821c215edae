#!/usr/bin/env python3
"""A full build of the link graph of a project made mostly of broken links,
side by side for two builds (before and after a change): 100 notes of
10,000 links each (1 million), most to notes and files that do not exist
(wiki links by name, wiki links with folders, relative Markdown links into
missing folders), a few to each other.

For each build, a one-shot rebuild_graph_index: the median time and peak
memory (maximum resident set) of --rounds runs, the builds taking turns,
and, once, the calls that look a path up (strace's %file and %stat classes).

    bench/graph_broken_links.py BEFORE_CLI AFTER_CLI [--notes 100] [--links 10000] [--rounds 3]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def make_project(root, notes, per_note):
    os.makedirs(os.path.join(root, "folder"), exist_ok=True)
    for n in range(notes):
        lines = [f"# Note {n}\n\n"]
        for j in range(per_note):
            k = n * per_note + j
            if j % 50 == 0:
                lines.append(f"see [[note-{(n + 1) % notes}]]\n")
            elif j % 7 == 0:
                lines.append(f"see [gone](missing-{k % 1000}/gone-{k}.md)\n")
            elif j % 5 == 0:
                lines.append(f"see [[folder/absent {k}]]\n")
            else:
                lines.append(f"see [[missing {k}]]\n")
        where = "folder" if n % 2 else ""
        with open(os.path.join(root, where, f"note-{n}.md"), "w", encoding="utf-8") as out:
            out.write("".join(lines))


def one_build(cli, root, home):
    """Seconds and peak resident kB of one rebuild_graph_index."""
    shutil.rmtree(os.path.join(root, ".velna"), ignore_errors=True)
    env = dict(os.environ, HOME=home)
    started = time.perf_counter()
    p = subprocess.Popen([cli, "--root", root, "rebuild_graph_index"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(p.pid, 0)
    took = time.perf_counter() - started
    if status != 0:
        raise SystemExit(f"{cli}: rebuild_graph_index failed ({status})")
    return took, usage.ru_maxrss


def path_lookups(cli, root, home, work):
    if shutil.which("strace") is None:
        return None
    shutil.rmtree(os.path.join(root, ".velna"), ignore_errors=True)
    trace = os.path.join(work, "trace.txt")
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=%file,%stat", "-o", trace, cli, "--root", root,
                    "rebuild_graph_index"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, HOME=home), check=True)
    with open(trace, errors="replace") as f:
        calls = sum(1 for line in f if " resumed>" not in line and "+++" not in line)
    os.remove(trace)
    return calls


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--notes", type=int, default=100)
    ap.add_argument("--links", type=int, default=10000, help="links per note")
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    clis = {"before": os.path.abspath(a.before), "after": os.path.abspath(a.after)}
    work = tempfile.mkdtemp(prefix="velna-broken-links-")
    try:
        root, home = os.path.join(work, "p"), os.path.join(work, "h")
        os.makedirs(home)
        make_project(root, a.notes, a.links)
        print(f"{a.notes} notes x {a.links} links; load average {os.getloadavg()[0]:.1f}")
        rows = {k: {"s": [], "kb": []} for k in clis}
        for _ in range(a.rounds):
            for name, cli in clis.items():
                took, kb = one_build(cli, root, home)
                rows[name]["s"].append(took)
                rows[name]["kb"].append(kb)
        lookups = {name: path_lookups(cli, root, home, work) for name, cli in clis.items()}
        print(f"{'':8} {'rebuild s':>10} {'peak MB':>9} {'path look-ups':>14}")
        for name in clis:
            s, kb = statistics.median(rows[name]["s"]), statistics.median(rows[name]["kb"])
            calls = lookups[name]
            print(f"{name:8} {s:>10.2f} {kb / 1024:>9.0f} {calls if calls is not None else '-':>14}")
        before, after = statistics.median(rows["before"]["s"]), statistics.median(rows["after"]["s"])
        print(f"after/before time {after / before:.2f}; load average {os.getloadavg()[0]:.1f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
