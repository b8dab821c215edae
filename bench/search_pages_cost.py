#!/usr/bin/env python3
"""Every page of one continued search (search_project_more, 500 results a
page, each page after the last one's final result) in one velna-cli
--script session, for two builds, beside `rg -F -n` listing every matching
line once, interleaved rounds, medians in ms.

    bench/search_pages_cost.py BEFORE_CLI AFTER_CLI PROJECT [--query "copper lantern"] [--rounds 5]

PROJECT: a folder such as bench/make_bench_project.py makes.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def all_pages(cli, root, home, query):
    env = dict(os.environ, HOME=home)
    p = subprocess.Popen([cli, "--root", root, "--script"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, env=env, bufsize=1)

    def ask(args):
        p.stdin.write(json.dumps({"command": "search_project_more", "args": args}) + "\n")
        p.stdin.flush()
        while True:
            reply = json.loads(p.stdout.readline())
            if "event" not in reply:
                return reply["ok"]

    ask({"query": "warm up the session", "caseSensitive": True, "wholeWord": False, "searchId": "w", "limit": 1})
    started = time.perf_counter()
    args = {"query": query, "caseSensitive": True, "wholeWord": False, "searchId": "s1", "limit": 500}
    pages = results = 0
    while True:
        r = ask(args)
        pages += 1
        results += len(r["results"])
        if not r["has_more"] or not r["results"]:
            break
        last = r["results"][-1]
        args = dict(args, afterPath=last["file_path"], afterLine=last["line_number"] or 0)
    took = (time.perf_counter() - started) * 1000
    p.stdin.close()
    p.wait()
    return took, pages, results


def rg(root, query):
    started = time.perf_counter()
    out = subprocess.run(["rg", "-F", "-n", query, root], capture_output=True, check=False)
    return (time.perf_counter() - started) * 1000, out.stdout.count(b"\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("project")
    ap.add_argument("--query", default="copper lantern")
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    if not shutil.which("rg"):
        raise SystemExit("rg (Debian's ripgrep) is needed for the comparison")
    home = tempfile.mkdtemp(prefix="velna-search-pages-")
    try:
        print(f"load average {os.getloadavg()[0]:.1f}")
        rows = {"before": [], "after": [], "rg": []}
        shape = {}
        for _ in range(a.rounds):
            for name in ("before", "after"):
                took, pages, results = all_pages(os.path.abspath(getattr(a, name)), a.project, home, a.query)
                rows[name].append(took)
                shape[name] = (pages, results)
            took, lines = rg(a.project, a.query)
            rows["rg"].append(took)
            shape["rg"] = (1, lines)
        base = statistics.median(rows["rg"])
        for name, times in rows.items():
            m = statistics.median(times)
            print(f"{name:7} {m:9.0f} ms  {m / base:5.2f}x rg  pages {shape[name][0]}, results {shape[name][1]}")
        print(f"load average {os.getloadavg()[0]:.1f}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
