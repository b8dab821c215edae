#!/usr/bin/env python3
"""What the stored link index costs, side by side for two builds (before and
after a change), on a generated project (bench/make_bench_project.py, with
links):

  - the bytes a velna-cli --script session writes after a one-character save
    of one note, until its saver has finished (the process's own count of
    bytes written, /proc/PID/io wchar, less the reply lines);
  - the second open (a one-shot get_graph_updated_at, which reads the stored
    index) against the first (a one-shot rebuild_graph_index, which builds
    it from the notes), medians of --rounds, interleaved;
  - get_graph_overview warm: the median of three requests after the first
    in one session.

    bench/graph_store_cost.py BEFORE_CLI AFTER_CLI [--files 10000] [--rounds 5]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class Session:
    def __init__(self, cli, root, home):
        env = dict(os.environ, HOME=home)
        self.p = subprocess.Popen([cli, "--root", root, "--script"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, env=env, bufsize=1)
        self.replied = 0

    def ask(self, command, args=None):
        self.p.stdin.write(json.dumps({"command": command, "args": args or {}}) + "\n")
        self.p.stdin.flush()
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise SystemExit(f"{command}: the session ended")
            self.replied += len(line.encode())
            reply = json.loads(line)
            if "event" in reply:
                continue
            if "ok" not in reply:
                raise SystemExit(f"{command}: {reply}")
            return reply["ok"]

    def wchar(self):
        with open(f"/proc/{self.p.pid}/io") as f:
            for row in f:
                if row.startswith("wchar:"):
                    return int(row.split()[1])
        return 0

    def threads(self):
        return len(os.listdir(f"/proc/{self.p.pid}/task"))

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def save_bytes(cli, root, home, note):
    """Bytes written after one small save until the saver is done."""
    s = Session(cli, root, home)
    s.ask("get_graph_updated_at")  # the stored index read
    text = s.ask("read_file", {"path": note})
    time.sleep(2.0)
    before, replied = s.wchar(), s.replied
    s.ask("write_file", {"path": note, "content": text + "x"})
    # The saver writes 300 ms to 1 s after the change; wait until the count
    # has stayed still for two seconds.
    last, still = s.wchar(), 0
    while still < 4:
        time.sleep(0.5)
        now = s.wchar()
        still = still + 1 if now == last else 0
        last = now
    written = last - before - (s.replied - replied)
    s.ask("write_file", {"path": note, "content": text})
    s.close()
    return written


def timed(cli, root, home, *args):
    env = dict(os.environ, HOME=home)
    started = time.perf_counter()
    subprocess.run([cli, "--root", root, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                   check=True)
    return time.perf_counter() - started


def overview_warm(cli, root, home):
    """The median of three requests after the first, in one session."""
    s = Session(cli, root, home)
    s.ask("get_graph_overview")
    took = []
    for _ in range(3):
        started = time.perf_counter()
        s.ask("get_graph_overview")
        took.append(time.perf_counter() - started)
    s.close()
    return statistics.median(took)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--project", help="a project folder to copy instead of generating one")
    a = ap.parse_args()
    clis = {"before": os.path.abspath(a.before), "after": os.path.abspath(a.after)}
    work = tempfile.mkdtemp(prefix="velna-graph-store-")
    try:
        source = a.project
        if not source:
            source = os.path.join(work, "source")
            subprocess.run([sys.executable, os.path.join(HERE, "make_bench_project.py"), source, str(a.files),
                            "--links"], check=True, stdout=subprocess.DEVNULL)
        note = None
        for dirpath, _, names in os.walk(source):
            for n in sorted(names):
                if n.endswith(".md") and not dirpath.split(os.sep)[-1].startswith("."):
                    note = os.path.relpath(os.path.join(dirpath, n), source)
                    break
            if note:
                break
        print(f"load average {os.getloadavg()[0]:.1f}; project {source}, note {note}")
        rows = {k: {"save": [], "first": [], "second": [], "overview": []} for k in clis}
        for r in range(a.rounds):
            for name, cli in clis.items():
                root, home = os.path.join(work, name, "p"), os.path.join(work, name, "h")
                shutil.rmtree(os.path.join(work, name), ignore_errors=True)
                shutil.copytree(source, root, symlinks=True)
                os.makedirs(home)
                rows[name]["first"].append(timed(cli, root, home, "rebuild_graph_index"))
                rows[name]["second"].append(timed(cli, root, home, "get_graph_updated_at"))
                rows[name]["overview"].append(overview_warm(cli, root, home))
                if r < 2:
                    rows[name]["save"].append(save_bytes(cli, root, home, note))
        print(f"{'':10} {'save bytes':>14} {'first open s':>13} {'second open s':>14} {'2nd/1st':>8} {'overview warm s':>16}")
        for name in clis:
            row = rows[name]
            first, second = statistics.median(row["first"]), statistics.median(row["second"])
            print(f"{name:10} {int(statistics.median(row['save'])):>14,} {first:>13.3f} {second:>14.3f} "
                  f"{second / first:>8.2f} {statistics.median(row['overview']):>16.3f}")
        print(f"load average {os.getloadavg()[0]:.1f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
