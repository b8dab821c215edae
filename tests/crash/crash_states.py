#!/usr/bin/python3
# Power cuts during each command that writes: records the command's file
# calls, builds the trees a file system may leave at a cut by each crash
# model, opens each tree again with velna-cli (which runs the recovery at
# open) and checks that nothing was lost: every document holds its old or
# new text (new once the command answered ok), every store loads, a change
# meant to be whole is wholly there or wholly undone, and what was answered
# (versions, checkpoints, statuses, preferences) is kept.
import argparse
import concurrent.futures
import hashlib
import os
import shutil
import sys
import tempfile
import traceback

# Its modules sit beside it; no compiled copies are left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402
import crash_fs  # noqa: E402
import velna_run  # noqa: E402
import views  # noqa: E402


def tree_key(tree):
    h = hashlib.sha256()
    for rel in sorted(tree):
        item = tree[rel]
        h.update(rel.encode("utf-8", "surrogateescape") + b"\0" + item[0].encode())
        if item[0] != "d":
            data = item[1]
            h.update(data if isinstance(data, bytes) else data.encode("utf-8", "surrogateescape"))
        h.update(b"\1")
    return h.hexdigest()


def pick(cuts, keep, limit):
    """At most `limit` cuts spread evenly, with those in `keep` always."""
    cuts = sorted(set(cuts))
    if len(cuts) <= limit:
        return cuts
    chosen = set(c for c in keep if c in cuts)
    room = max(limit - len(chosen), 1)
    step = len(cuts) / room
    chosen.update(cuts[int(i * step)] for i in range(room))
    return sorted(chosen)


class CaseRun:
    def __init__(self, name, cli, work, max_cuts, max_undone):
        self.name = name
        self.cli = cli
        self.dir = os.path.join(work, name)
        self.base = os.path.join(self.dir, "s")
        self.max_cuts = max_cuts
        self.max_undone = max_undone
        self.counts = {m: [0, 0] for m in crash_fs.MODELS}   # model -> [checked, lost]
        self.examples = {m: [] for m in crash_fs.MODELS}
        self.error = ""
        self.views = {}

    def observe(self, tree):
        key = tree_key(tree)
        if key not in self.views:
            shutil.rmtree(self.base, ignore_errors=True)
            crash_fs.materialise(tree, self.base, self.known)
            self.views[key] = views.observe(self.cli, self.setup, self.case)
        return self.views[key]

    def judge(self, model, tree, answered, where):
        view = self.observe(tree)
        lost = views.losses(view, self.old, self.new, answered, self.case)
        self.counts[model][0] += 1
        if lost:
            self.counts[model][1] += 1
            said = ("; recovery said: " + view.said) if view.said else ""
            self.examples[model].append("%s: %s%s" % (where, "; ".join(lost[:4]), said))

    def run(self):
        os.makedirs(self.dir)
        self.setup = cases.Setup(self.cli, self.base)
        self.case = cases.CASES[self.name](self.setup)
        # An open first, so that what every start does is in the snapshot.
        velna_run.session(self.cli, self.setup.home, self.setup.proj, [velna_run.request("get_root_path")])
        before = crash_fs.snapshot(self.base)
        command, args = self.case.request
        replies, calls, err = velna_run.recorded(self.cli, self.setup.home, self.setup.proj,
                                                 [velna_run.request(command, args)], os.path.join(self.dir, "trace"))
        if "ok" not in replies[0]:
            self.error = "%s answered %s %s" % (command, replies[0], err.strip()[-400:])
            return
        after = crash_fs.snapshot(self.base)

        # Which cuts tell states apart: after each name operation, each change
        # of data, each flush, and the reply.
        replay = crash_fs.Replay(self.base, before)
        cuts, seen = [], (0, 0)
        for call in calls:
            replay.apply(call)
            now = (len(replay.ops), replay.changes)
            if now != seen or call.name in ("fsync", "fdatasync") or replay.index == replay.reply_index:
                cuts.append(replay.index + 1)
                seen = now
        if replay.reply_index is None:
            self.error = "the recording holds no reply"
            return
        self.known = crash_fs.identities(crash_fs.Replay(self.base, before), before)
        self.known.update(crash_fs.identities(replay, after))
        followed = crash_fs.plain(replay.tree("kill"))
        after_plain = crash_fs.plain(after)
        if followed != after_plain:
            wrong = sorted(p for p in set(followed) | set(after) if followed.get(p) != after_plain.get(p))
            self.error = "the replay does not end where the command did: " + ", ".join(wrong[:6])
            return
        self.old = self.observe(before)
        self.new = self.observe(after)
        reply_cut = replay.reply_index + 1
        chosen = set(pick([0] + cuts + [len(calls)], [reply_cut - 1, reply_cut, len(calls)], self.max_cuts))
        undo_at = set(pick(sorted(chosen), [reply_cut, len(calls)], 6))

        replay = crash_fs.Replay(self.base, before)
        later = []   # (cut, answered, where, tree, unflushed operations)
        for cut in range(len(calls) + 1):
            if cut in chosen:
                answered = cut >= reply_cut
                where = "cut %d of %d calls, %s the reply" % (cut, len(calls), "after" if answered else "before")
                for model in crash_fs.MODELS[:-1]:
                    self.judge(model, replay.tree(model), answered, where + " (%s)" % calls[cut - 1].name if cut else where)
                if cut in undo_at:
                    later.append((cut, answered, where, replay.tree("kill"), list(reversed(replay.unflushed_ops()))))
            if cut < len(calls):
                replay.apply(calls[cut])
        # One name operation undone whose folder was never flushed after it:
        # the end and the reply first, the latest operations first.
        later.sort(key=lambda t: (t[0] != len(calls), t[0] != reply_cut, -t[0]))
        undone = 0
        for cut, answered, where, kill, ops in later:
            for op in ops:
                if undone >= self.max_undone:
                    return
                tree = crash_fs.undo(kill, op)
                if tree is None:
                    continue
                undone += 1
                what = "%s %s%s" % (op.kind, (op.source + " -> ") if op.source else "", op.path)
                self.judge("folder not flushed", tree, answered, where + ", its folder not flushed: " + what + " undone")


def main():
    parser = argparse.ArgumentParser(description="Checks the states a power cut may leave during each command that writes.")
    parser.add_argument("--cli", required=True)
    parser.add_argument("--cases", default="", help="comma-separated names (default: all)")
    parser.add_argument("--shard", default="1/1", help="K/N: every Nth case from the Kth")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--max-cuts", type=int, default=40, help="cuts checked per command and model")
    parser.add_argument("--max-undone", type=int, default=40, help="folder-not-flushed states per command")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    options = parser.parse_args()
    shard, shards = (int(n) for n in options.shard.split("/"))
    names = ([n for n in options.cases.split(",") if n] or list(cases.CASES))[shard - 1::shards]
    work = tempfile.mkdtemp(prefix="velna-crash-")
    runs = [CaseRun(n, os.path.abspath(options.cli), work, options.max_cuts, options.max_undone) for n in names]

    def go(run):
        try:
            run.run()
        except Exception:
            run.error = traceback.format_exc()
        return run

    failed = False
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        for run in pool.map(go, runs):
            if run.error:
                failed = True
                print("%-32s ERROR %s" % (run.name, run.error), flush=True)
                continue
            line = "  ".join("%s %d/%d" % (m, run.counts[m][1], run.counts[m][0]) for m in crash_fs.MODELS)
            print("%-32s lost/checked: %s" % (run.name, line), flush=True)
            for m in crash_fs.MODELS:
                # The first states that lost something, and the last (the
                # latest cut: most often one after the reply).
                shown = run.examples[m][:2] + run.examples[m][2:][-1:]
                for example in shown:
                    failed = True
                    print("    [%s] %s" % (m, example), flush=True)
    if options.keep:
        print("work folder: " + work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
