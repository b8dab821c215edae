#!/usr/bin/env python3
"""Makes a help vault of the size and shape real note collections have:
thousands of Markdown notes in nested folders, front matter on nearly every
note, wiki links everywhere (with aliases and heading parts), notes with
non-Latin names, a few notes in an old 8-bit encoding, one 67 kB note and
one 2 MB note. A fixed seed makes every run the same.

    make_vault.py DIR [NOTES]      # NOTES defaults to 6000

Notes the journeys rely on, by name:
  Aliases.md              linked five times from four notes ([[Aliases]], one with an alias)
  Settings.md             the heading "Files and links" on line 181 (1-based)
  Long note.md            about 67 kB
  Big log.md              about 2 MB
  日本語のメモ.md, Заметки о проекте.md, Σημειώσεις.md   non-Latin names
  legacy/latin1-*.md      bytes that are not UTF-8 (their versions cannot be recorded)
"""
import os
import random
import sys

WORDS = ("note link vault garden river paper signal lantern meadow copper winter quiet harbour orange "
         "plan draft idea topic index graph search folder tag alias heading property template daily").split()
TOPICS = ["Getting started", "Editing", "Linking notes", "Files and links", "Appearance", "Plugins",
          "Sync", "Publishing", "Canvas", "Search", "Templates", "Daily notes", "Graph view", "Backlinks",
          "Hotkeys", "Themes", "Properties", "Bookmarks", "Command palette", "Workspaces"]
FOREIGN = ["日本語のメモ", "Заметки о проекте", "Σημειώσεις", "中文笔记", "한국어 노트", "Überblick und Ziele",
           "Café crème", "Ελληνικά", "Русский язык", "ノートの書き方"]
FOLDERS = ["Getting started", "Editing and formatting", "Linking notes and files", "Plugins/Core plugins",
           "Plugins/Community", "Files and links/Attachments", "Teams", "Contributing", "Extending",
           "Reference/Formats", "Reference/Commands", "Concepts", "Ресурсы", "資料/参考", "Archive/2023",
           "Archive/2024", "Daily/2024/01", "Daily/2024/02"]


def sentence(rng, n=12):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def front_matter(rng, title, tags):
    lines = ["---", f"title: {title}", f"aliases: [{title.lower()}, {rng.choice(WORDS)}]", "tags:"]
    lines += [f"  - {t}" for t in tags]
    lines += [f"created: 2024-0{rng.randint(1, 9)}-1{rng.randint(0, 9)}", "publish: true", "---"]
    return "\n".join(lines) + "\n"


def body(rng, names, paragraphs):
    out = []
    for p in range(paragraphs):
        if p % 3 == 0:
            out.append(f"## {rng.choice(TOPICS)} {p}\n")
        words = [sentence(rng) for _ in range(3)]
        target = rng.choice(names)
        words.insert(1, f"See [[{target}]].")
        out.append(" ".join(words) + "\n")
    return "\n".join(out)


def write(root, rel, text, encoding="utf-8"):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding=encoding, newline="\n") as f:
        f.write(text)


def settings_note():
    """Settings.md: the heading "Files and links" on line 181."""
    lines = ["---", "title: Settings", "tags: [reference]", "---", "# Settings", ""]
    n = 0
    while len(lines) < 180:
        n += 1
        if n % 10 == 1:
            lines += [f"## Section {n}", ""]
        else:
            lines.append(f"Setting {n} changes how the vault behaves; see [[Getting started]].")
    lines += ["## Files and links", "", "Where new notes and attachments go, and how links are written.", ""]
    lines += ["## Appearance", "", "Fonts and themes.", ""]
    return "\n".join(lines)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: make_vault.py DIR [NOTES]")
    root = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 6000
    rng = random.Random(29)
    names = [f"{rng.choice(TOPICS)} {i}" for i in range(count)]
    names[:len(FOREIGN)] = FOREIGN
    link_names = names[:400] + ["Settings", "Getting started"]

    for i, name in enumerate(names):
        folder = FOLDERS[i % len(FOLDERS)] if i >= len(FOREIGN) else ""
        text = body(rng, link_names, rng.randint(2, 6))
        if i % 10:  # nine notes in ten carry front matter
            text = front_matter(rng, name, [rng.choice(WORDS), rng.choice(WORDS)]) + f"# {name}\n\n" + text
        write(root, os.path.join(folder, name + ".md"), text)

    write(root, "Getting started.md", front_matter(rng, "Getting started", ["start"]) +
          "# Getting started\n\nOpen [[Settings#Files and links]] to choose where files go.\n\n"
          "Read [[#Next steps]] below, or [[Glossary|the glossary]] for words.\n\n" +
          body(rng, link_names, 8) + "\n## Next steps\n\nKeep writing.\n")
    write(root, "Settings.md", settings_note())
    write(root, "Aliases.md", front_matter(rng, "Aliases", ["reference"]) +
          "# Aliases\n\nA note can be found by other names.\n")
    # Five links to Aliases in four notes, one of them with an alias.
    write(root, "Linking notes and files/Internal links.md",
          "# Internal links\n\nLink with [[Aliases]].\nOr show [[Aliases|another name]].\n")
    write(root, "Linking notes and files/Embeds.md", "# Embeds\n\nSee [[Aliases]].\n")
    write(root, "Concepts/Names.md", "---\ntags: [names]\n---\n# Names\n\nSee [[Aliases]] for names.\n")
    write(root, "Teams/Glossary.md", "# Glossary\n\n- alias: see [[Aliases]]\n")

    long_lines = [f"Line {i}: {sentence(rng, 10)}" for i in range(900)]
    write(root, "Long note.md", "# Long note\n\n" + "\n".join(long_lines) + "\n")
    big = ["# Big log", ""]
    size, i = 0, 0
    while size < 2_000_000:
        line = f"{i:06d} {sentence(rng, 14)} [[{rng.choice(link_names)}]]"
        if i % 200 == 0:
            line = f"\n## Entry {i}\n"
        big.append(line)
        size += len(line) + 1
        i += 1
    write(root, "Big log.md", "\n".join(big) + "\n")

    # Old notes written in an 8-bit encoding: readable, but not UTF-8.
    for i in range(30):
        write(root, f"legacy/latin1-{i:02d}.md", f"# Café {i}\n\nRésumé naïve façade {i}.\n", encoding="latin-1")


if __name__ == "__main__":
    main()
