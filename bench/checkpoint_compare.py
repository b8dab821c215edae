#!/usr/bin/env python3
"""How long a checkpoint's Compare takes on a project of thousands of notes:
a project made by the page journeys' vault maker (6,000 notes by default), or
with --large by bench/make_bench_project.py (10,000 notes of 10 kB by
default, a checkpoint of about 100 MB), a checkpoint, then 20 notes changed
and 5 deleted, and a second checkpoint.

    bench/checkpoint_compare.py build/velna-cli [--notes N] [--rounds N] [--large]
    xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" bench/checkpoint_compare.py build/velna-cli --window build/velna

Through velna-cli --script it times, in seconds (best and median of the
rounds), what the back end does for each way of comparing:
  names      get_checkpoint_changes: the changed files' names, compared in
             the back end;
  one diff   the texts of one changed file, as opening its diff reads them;
  previous   get_checkpoint_changes of the second checkpoint against the
             first (what Compare lists for an older checkpoint);
  texts      the texts of both checkpoints of 20 changed files, one by one;
  cold ...   the same calls each in a velna-cli process of its own, with
             its peak memory (GNU time's maximum resident set);
  whole      the checkpoint with every text (get_checkpoint_by_id) and every
             note read one by one (read_file), as a page holding every text
             of the checkpoint had to.
With --window, the real window: from the click on Compare until the changed
files are listed in the history panel.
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
MAKE_VAULT = os.path.join(HERE, "..", "tests", "gui", "make_vault.py")
MAKE_PROJECT = os.path.join(HERE, "make_bench_project.py")
CHANGED, DELETED = 20, 5


class Cli:
    """One velna-cli --script session; each call answers its reply and seconds."""

    def __init__(self, cli, home):
        self.p = subprocess.Popen([cli, "--script"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  env=dict(os.environ, HOME=home))

    def call(self, name, args=None):
        started = time.perf_counter()
        self.p.stdin.write(json.dumps({"command": name, "args": args or {}}) + "\n")
        self.p.stdin.flush()
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise RuntimeError(f"velna-cli ended during {name}")
            if not line.startswith('{"event"'):
                break
        reply = json.loads(line)
        if "error" in reply:
            raise RuntimeError(f"{name}: {reply['error']}")
        return reply["ok"], time.perf_counter() - started

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=180)


def markdown_files(root):
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        found += [os.path.relpath(os.path.join(folder, f), root) for f in files if f.endswith(".md")]
    return sorted(found)


def one_shot(cli, home, root, name, args):
    """One call in a velna-cli process of its own: (seconds, peak MB)."""
    started = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", cli, "--root", root, name, json.dumps(args)],
                       capture_output=True, text=True, timeout=600, env=dict(os.environ, HOME=home))
    took = time.perf_counter() - started
    if p.returncode != 0:
        raise RuntimeError(f"{name}: {p.stderr.strip()}")
    return took, int(p.stderr.strip().splitlines()[-1]) / 1024


def seconds(values):
    return f"best {min(values):6.3f}  median {statistics.median(values):6.3f} s"


def window_compare(velna, cli, home_dir, root, expected, limit=600):
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "gui"))
    import page_journeys as pj
    from selenium.webdriver.common.by import By
    pj.VELNA, pj.VELNA_CLI, pj.SHOTS = velna, cli, os.environ.get("TMPDIR", "/tmp")
    h = pj.Home()
    try:
        project = os.path.join(h.dir, "Compare")
        shutil.copytree(root, project)
        h.save_prefs(dict(pj.QUIET, show_whats_new=False))
        w = pj.Window(h)
        try:
            pj.open_by_path(w, project)
            w.find('.workspace[data-settled="true"]', timeout=limit)
            pj.show_panels(w, ["history"], hidden=["links", "toc"])
            card = w.wait(lambda: next(c for c in w.d.find_elements(By.CSS_SELECTOR, ".checkpoint") if "Bench" in c.text),
                          "the checkpoint", timeout=limit)
            button = card.find_element(By.XPATH, ".//button[normalize-space()='Compare']")
            w.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", button)
            started = time.perf_counter()
            button.click()
            w.wait(lambda: len(card.find_elements(By.CSS_SELECTOR, "details.change")) >= expected, "the changed files", timeout=limit)
            return time.perf_counter() - started
        finally:
            w.quit()
    finally:
        h.cleanup()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velna_cli")
    ap.add_argument("--notes", type=int, default=6000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--window", metavar="VELNA")
    ap.add_argument("--large", action="store_true", help="10 kB notes of make_bench_project.py (--notes defaults to 10000)")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="velna-compare-")
    try:
        root = os.path.join(work, "Vault")
        if a.large:
            notes = a.notes if a.notes != 6000 else 10000
            subprocess.run([sys.executable, MAKE_PROJECT, root, str(notes), "--namesakes"], check=True, timeout=600)
        else:
            subprocess.run([sys.executable, MAKE_VAULT, root, str(a.notes)], check=True, timeout=600)
        home = os.path.join(work, "home")
        os.makedirs(home)
        cli = Cli(a.velna_cli, home)
        cli.call("set_root_path", {"path": root})
        checkpoint, took = cli.call("create_checkpoint", {"trigger": "manual", "description": "Bench"})
        notes = markdown_files(root)
        print(f"project: {len(notes)} Markdown files; checkpoint of {checkpoint['file_count']} taken in {took:.2f} s; "
              f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
        for rel in notes[1:CHANGED * 50:50]:
            with open(os.path.join(root, rel), "a", encoding="utf-8") as f:
                f.write("\nChanged after the checkpoint.\n")
        for rel in notes[7:DELETED * 50:50]:
            os.remove(os.path.join(root, rel))
        cid = {"checkpointId": checkpoint["id"]}

        try:
            names, _ = cli.call("get_checkpoint_changes", cid)
            assert len(names) == CHANGED + DELETED, names
            one = next(n["file_path"] for n in names if n["status"] == "modified")
            rounds = {"names": [], "one diff": []}
            for _ in range(a.rounds):
                rounds["names"].append(cli.call("get_checkpoint_changes", cid)[1])
                rounds["one diff"].append(cli.call("get_checkpoint_file_text", dict(cid, filePath=one))[1] +
                                          cli.call("read_file", {"path": one})[1])
            for what, values in rounds.items():
                print(f"  {what:9} {seconds(values)}", flush=True)
        except RuntimeError as e:
            print(f"  names     not in this build ({e})", flush=True)

        try:
            second, _ = cli.call("create_checkpoint", {"trigger": "manual", "description": "Bench after"})
            size = os.path.getsize(os.path.join(root, ".velna.nosync", "checkpoints", checkpoint["id"] + ".json"))
            print(f"  second checkpoint taken; each about {size / 1e6:.0f} MB", flush=True)
            sid = {"checkpointId": second["id"]}
            names, _ = cli.call("get_checkpoint_changes", dict(sid, against="previous"))
            assert len(names) == CHANGED + DELETED, names
            changed = [n["file_path"] for n in names if n["status"] == "modified"]
            rounds = {"previous": [], "texts": []}
            for _ in range(a.rounds):
                rounds["previous"].append(cli.call("get_checkpoint_changes", dict(sid, against="previous"))[1])
                started = time.perf_counter()
                for path in changed:
                    cli.call("get_checkpoint_file_text", dict(sid, filePath=path))
                    cli.call("get_checkpoint_file_text", dict(cid, filePath=path))
                rounds["texts"].append((time.perf_counter() - started) / (2 * len(changed)))
            print(f"  previous  {seconds(rounds['previous'])}", flush=True)
            print(f"  texts     {seconds(rounds['texts'])} a text ({2 * len(changed)} texts a round)", flush=True)
            cold = {}
            for what, name, args in [("previous", "get_checkpoint_changes", dict(sid, against="previous")),
                                     ("disk", "get_checkpoint_changes", cid),
                                     ("one text", "get_checkpoint_file_text", dict(cid, filePath=changed[0]))]:
                runs = [one_shot(a.velna_cli, home, root, name, args) for _ in range(a.rounds)]
                cold[what] = (min(r[0] for r in runs), statistics.median(r[0] for r in runs), max(r[1] for r in runs))
            for what, (best, median, peak) in cold.items():
                print(f"  cold {what:9} best {best:6.3f}  median {median:6.3f} s  {peak:5.0f} MB", flush=True)
        except RuntimeError as e:
            print(f"  previous  not in this build ({e})", flush=True)

        whole = []
        for _ in range(a.rounds):
            started = time.perf_counter()
            data, _ = cli.call("get_checkpoint_by_id", cid)
            for rel in data["file_states"]:
                try:
                    cli.call("read_file", {"path": rel})
                except RuntimeError:
                    pass  # deleted since
            whole.append(time.perf_counter() - started)
        print(f"  whole     {seconds(whole)}", flush=True)
        cli.close()

        if a.window:
            took = window_compare(a.window, a.velna_cli, home, root, CHANGED + DELETED)
            print(f"  window    {took:6.2f} s from the click on Compare to the changed files listed", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
