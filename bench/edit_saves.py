#!/usr/bin/env python3
"""What a save by edits costs against a whole write, through velna-cli, on
large notes: ASCII and Cyrillic notes of 5 and 20 MB, 5,000 edits spread over
the note (the most the page sends in one save), and one request of 1,000,000
edits (refused above the cap, or made).

    bench/edit_saves.py build/velna-cli [--rounds N] [--sizes 5,20]

For each note it prints, in seconds (best and median of the rounds), a
whole write_file of the edited text and write_file_edits of the same change,
each one velna-cli process (its JSON reading included), and the peak memory
of the process (GNU time's maximum resident set, in MB).
"""
import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

EDITS = 5000


def note_text(size_mb, letter):
    line = (letter * 63) + "\n"
    return line * (size_mb * 1024 * 1024 // len(line.encode()))


def spread_edits(text, count):
    """count edits spread evenly, each replacing one letter; places count
    UTF-16 units (every letter here is one)."""
    step = len(text) // count
    return [{"from": i * step, "to": i * step + 1, "insert": "#"} for i in range(count)]


def edited(text, edits):
    parts, at = [], 0
    for e in edits:
        parts.append(text[at:e["from"]])
        parts.append(e["insert"])
        at = e["to"]
    parts.append(text[at:])
    return "".join(parts)


def run(cli, root, name, args_file):
    """One velna-cli call with its arguments read from a file: (seconds,
    peak MB, ok, output)."""
    started = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", cli, "--root", root, "--script"], stdin=open(args_file),
                       capture_output=True, text=True, timeout=900)
    took = time.perf_counter() - started
    peak = int(p.stderr.strip().splitlines()[-1]) / 1024
    line = p.stdout.strip().splitlines()[-1] if p.stdout.strip() else ""
    return took, peak, line.startswith('{"ok"'), line[:120]


def script(path, name, args):
    with open(path, "w", encoding="utf-8") as f:
        f.write(json.dumps({"command": name, "args": args}, ensure_ascii=False) + "\n")


def seconds(values):
    return f"best {min(values):6.2f}  median {statistics.median(values):6.2f} s"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velna_cli")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--sizes", default="5,20")
    ap.add_argument("--million", action=argparse.BooleanOptionalAction, default=True)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="velna-edit-saves-")
    try:
        root = os.path.join(work, "p")
        os.makedirs(root)
        args_file = os.path.join(work, "args.jsonl")
        print(f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
        cases = [(int(mb), "x", "ASCII") for mb in a.sizes.split(",")] + [(20, "ж", "Cyrillic")]
        for mb, letter, kind in cases:
            text = note_text(mb, letter)
            edits = spread_edits(text, EDITS)
            after = edited(text, edits)
            note = os.path.join(root, "n.md")
            whole, by_edits, peaks = [], [], {}
            for _ in range(a.rounds):
                with open(note, "w", encoding="utf-8") as f:
                    f.write(text)
                script(args_file, "write_file", {"path": "n.md", "content": after})
                took, peaks["whole"], ok, out = run(a.velna_cli, root, "write_file", args_file)
                assert ok, out
                whole.append(took)
                with open(note, "w", encoding="utf-8") as f:
                    f.write(text)
                base = hashlib.sha256(text.encode()).hexdigest()
                script(args_file, "write_file_edits", {"path": "n.md", "baseHash": base, "edits": edits})
                took, peaks["edits"], ok, out = run(a.velna_cli, root, "write_file_edits", args_file)
                assert ok, out
                with open(note, encoding="utf-8") as f:
                    assert f.read() == after, "the edits did not give the whole write's text"
                by_edits.append(took)
            print(f"{mb:3} MB {kind:8}  whole write {seconds(whole)} {peaks['whole']:5.0f} MB   "
                  f"{EDITS} edits {seconds(by_edits)} {peaks['edits']:5.0f} MB", flush=True)

        if a.million:
            text = note_text(20, "x")
            with open(os.path.join(root, "n.md"), "w", encoding="utf-8") as f:
                f.write(text)
            edits = spread_edits(text, 1_000_000)
            base = hashlib.sha256(text.encode()).hexdigest()
            script(args_file, "write_file_edits", {"path": "n.md", "baseHash": base, "edits": edits})
            took, peak, ok, out = run(a.velna_cli, root, "write_file_edits", args_file)
            print(f" 20 MB ASCII     1,000,000 edits in one request: {took:6.2f} s {peak:5.0f} MB, "
                  f"{'made' if ok else 'refused: ' + out}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
