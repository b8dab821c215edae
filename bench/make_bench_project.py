#!/usr/bin/env python3
"""Generates a search benchmark project: Markdown and plain-text files in
folders 1 to 4 deep, about 10 kB each, with a fixed seed.

    bench/make_bench_project.py DIR 10000     # about 100 MB
    bench/make_bench_project.py DIR 100000    # about 1 GB
    bench/make_bench_project.py DIR 10000 --links

    bench/make_bench_project.py DIR 10000 --namesakes

Every file holds the common word "river"; one file in 500 holds the rare
word "Quokkaphant", one in 300 the non-ASCII word "Größenwahn".

With --links about one line in four also ends in a link (about 33 a file,
332,000 at 10,000 files), from a second seed, so the text without links is
the same: wiki links by name (some with an alias or a heading), relative
Markdown links to files made before, image references into images/, and a
few broken wiki links and same-file anchors.

With --namesakes the project is a vault in ten languages: every note name
appears once in each language folder (en/topic-3/note-13.md,
de/topic-3/note-13.md, ...), and the links (as many as with --links) name
notes by their name alone, by their topic folder and name (some with a
heading), by their path from the root, or by a relative Markdown path.
"""
import os
import random
import sys

WORDS = ("the river stone light quiet garden paper winter signal harbour orange thunder meadow copper "
         "lantern Ärger école plan notes draft über naïve façade Straße mañana").split()
RARE = "Quokkaphant"
NON_ASCII = "Größenwahn"
FILE_BYTES = 10_000


IMAGES = 20
LINK_CHANCE = 0.266


def link_text(rng: random.Random, i: int, files: int, made: list, folder_of: str, root: str) -> str:
    """One link from file i (in folder_of) to another file or image."""
    j = rng.randrange(files)
    kind = rng.random()
    if kind < 0.55:
        return f"see [[note-{j}]]"
    if kind < 0.65:
        return f"as in [[note-{j}|the note {j}]]"
    if kind < 0.70:
        return f"under [[note-{j}#Document {j} by the river]]"
    up = os.path.relpath(root, folder_of)
    if kind < 0.90 and made:
        target = made[rng.randrange(len(made))]
        return f"and [the other one]({os.path.relpath(target, folder_of)})"
    if kind < 0.95:
        return f"![figure]({up}/images/figure-{rng.randrange(IMAGES)}.png)"
    if kind < 0.98:
        return f"[[missing note {j}]]"
    return f"[back to the top](#document-{i}-by-the-river)"


LANGUAGES = ("en", "de", "fr", "es", "it", "ja", "zh-TW", "pt-BR", "ru", "ko")
TOPICS = 10


def namesake_link(rng: random.Random, i: int, names: int, made: list, folder_of: str) -> str:
    """One link from note i of the ten-language vault to a note by name."""
    j = rng.randrange(names)
    kind = rng.random()
    if kind < 0.45:
        return f"see [[note-{j}]]"
    if kind < 0.55:
        return f"as in [[note-{j}|the note {j}]]"
    if kind < 0.75:
        return f"under [[topic-{j % TOPICS}/note-{j}#Document {j} by the river]]"
    if kind < 0.80:
        return f"in [[{rng.choice(LANGUAGES)}/topic-{j % TOPICS}/note-{j}]]"
    if kind < 0.95 and made:
        target = made[rng.randrange(len(made))]
        return f"and [the other one]({os.path.relpath(target, folder_of)})"
    if kind < 0.98:
        return f"[[missing note {j}]]"
    return f"[back to the top](#document-{i}-by-the-river)"


def make_namesakes(root: str, files: int, lines: list, rng: random.Random) -> None:
    links_rng = random.Random(7)
    names = max(1, files // len(LANGUAGES))
    made = []
    for j in range(names):
        for language in LANGUAGES:
            folder = os.path.join(root, language, f"topic-{j % TOPICS}")
            os.makedirs(folder, exist_ok=True)
            parts = [f"# Document {j} by the river\n\n"]
            size = len(parts[0])
            while size < FILE_BYTES:
                line = lines[rng.randrange(len(lines))]
                if links_rng.random() < LINK_CHANCE:
                    line = line[:-1] + " " + namesake_link(links_rng, j, names, made, folder) + "\n"
                parts.append(line)
                size += len(line)
            path = os.path.join(folder, f"note-{j}.md")
            with open(path, "w", encoding="utf-8") as out:
                out.write("".join(parts))
            made.append(path)


def main() -> None:
    flags = {"--links", "--namesakes"}
    args = [a for a in sys.argv[1:] if a not in flags]
    with_links = "--links" in sys.argv[1:]
    if len(args) != 2:
        sys.exit("usage: make_bench_project.py DIR FILES [--links | --namesakes]")
    root, files = args[0], int(args[1])
    rng = random.Random(42)
    links_rng = random.Random(7)
    made = []
    lines = []
    for _ in range(4000):
        words, length = [], 0
        while length < 70:
            w = rng.choice(WORDS)
            words.append(w)
            length += len(w) + 1
        lines.append(" ".join(words) + "\n")
    if "--namesakes" in sys.argv[1:]:
        make_namesakes(root, files, lines, rng)
        return

    # Folders 1 to 4 deep below 20 top folders, about 50 files each.
    folders = []
    for i in range(max(1, files // 50)):
        depth = rng.randint(1, 4)
        parts = [f"area-{rng.randrange(20)}"] + [f"part-{rng.randrange(6)}" for _ in range(depth - 1)]
        folders.append(os.path.join(root, *parts))
    for folder in set(folders):
        os.makedirs(folder, exist_ok=True)
    if with_links:
        os.makedirs(os.path.join(root, "images"), exist_ok=True)
        for k in range(IMAGES):
            with open(os.path.join(root, "images", f"figure-{k}.png"), "wb") as out:
                out.write(b"\x89PNG\r\n")

    for i in range(files):
        folder = folders[rng.randrange(len(folders))]
        ext = ".md" if i % 3 else ".txt"
        parts = [f"# Document {i} by the river\n\n"]
        size = len(parts[0])
        while size < FILE_BYTES:
            line = lines[rng.randrange(len(lines))]
            if with_links and links_rng.random() < LINK_CHANCE:
                line = line[:-1] + " " + link_text(links_rng, i, files, made, folder, root) + "\n"
            parts.append(line)
            size += len(line)
        if i % 500 == 7:
            parts.append(f"A line with the {RARE} in it.\n")
        if i % 300 == 11:
            parts.append(f"Ein Anfall von {NON_ASCII} am Fluss.\n")
        path = os.path.join(folder, f"note-{i}{ext}")
        with open(path, "w", encoding="utf-8") as out:
            out.write("".join(parts))
        if with_links:
            made.append(path)


if __name__ == "__main__":
    main()
