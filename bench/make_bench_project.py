#!/usr/bin/env python3
"""Generates a search benchmark project: Markdown and plain-text files in
folders 1 to 4 deep, about 10 kB each, with a fixed seed.

    bench/make_bench_project.py DIR 10000     # about 100 MB
    bench/make_bench_project.py DIR 100000    # about 1 GB

Every file holds the common word "river"; one file in 500 holds the rare
word "Quokkaphant", one in 300 the non-ASCII word "Größenwahn".
"""
import os
import random
import sys

WORDS = ("the river stone light quiet garden paper winter signal harbour orange thunder meadow copper "
         "lantern Ärger école plan notes draft über naïve façade Straße mañana").split()
RARE = "Quokkaphant"
NON_ASCII = "Größenwahn"
FILE_BYTES = 10_000


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit("usage: make_bench_project.py DIR FILES")
    root, files = sys.argv[1], int(sys.argv[2])
    rng = random.Random(42)
    lines = []
    for _ in range(4000):
        words, length = [], 0
        while length < 70:
            w = rng.choice(WORDS)
            words.append(w)
            length += len(w) + 1
        lines.append(" ".join(words) + "\n")

    # Folders 1 to 4 deep below 20 top folders, about 50 files each.
    folders = []
    for i in range(max(1, files // 50)):
        depth = rng.randint(1, 4)
        parts = [f"area-{rng.randrange(20)}"] + [f"part-{rng.randrange(6)}" for _ in range(depth - 1)]
        folders.append(os.path.join(root, *parts))
    for folder in set(folders):
        os.makedirs(folder, exist_ok=True)

    for i in range(files):
        folder = folders[rng.randrange(len(folders))]
        ext = ".md" if i % 3 else ".txt"
        parts = [f"# Document {i} by the river\n\n"]
        size = len(parts[0])
        while size < FILE_BYTES:
            line = lines[rng.randrange(len(lines))]
            parts.append(line)
            size += len(line)
        if i % 500 == 7:
            parts.append(f"A line with the {RARE} in it.\n")
        if i % 300 == 11:
            parts.append(f"Ein Anfall von {NON_ASCII} am Fluss.\n")
        with open(os.path.join(folder, f"note-{i}{ext}"), "w", encoding="utf-8") as out:
            out.write("".join(parts))


if __name__ == "__main__":
    main()
