# What a user sees of a project once velna-cli has opened it (and run its
# recovery): the documents, the Trash, and what each store answers; and what
# a crash state lost against the states before and after the command.
import hashlib
import os
from dataclasses import dataclass, field

import velna_run


@dataclass
class View:
    docs: dict = field(default_factory=dict)       # document path (or "Trash/...") -> bytes
    answers: dict = field(default_factory=dict)    # query -> ("ok", value) or ("error", text)
    problems: list = field(default_factory=list)   # broken stores seen on disk
    said: str = ""                                  # what the open printed on standard error


def _queries(case):
    out = [("checkpoints", "get_all_checkpoints", None), ("proposals", "get_all_proposals", None),
           ("preferences", "get_preferences", None), ("named versions", "get_named_versions", {}),
           ("graph index", "get_graph_index", None)]
    out += [("versions of " + f, "get_file_versions", {"filePath": f}) for f in case.version_files]
    return out + list(case.answers)


def _documents(root, prefix, out):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not d.startswith(".")]
        for name in filenames:
            if name.startswith("."):
                continue
            full = os.path.join(dirpath, name)
            with open(full, "rb") as f:
                out[prefix + os.path.relpath(full, root)] = f.read()


def observe(cli, setup, case):
    root = case.root or setup.proj
    if not os.path.isdir(root):
        return View(answers={"exists": False})
    queries = _queries(case)
    replies, err = velna_run.session(cli, setup.home, root, [velna_run.request(c, a) for _, c, a in queries])
    view = View()
    for (label, _, _), reply in zip(queries, replies):
        view.answers[label] = ("ok", reply["ok"]) if "ok" in reply else ("error", reply.get("error"))
    view.said = " ".join(line.strip() for line in err.splitlines() if line.strip())[:300]
    _documents(root, "", view.docs)
    if case.home_model:
        _model(setup.home, view.docs)
    trash = os.path.join(setup.home, ".local", "share", "Trash")
    if os.path.isdir(os.path.join(trash, "files")):
        _documents(os.path.join(trash, "files"), "Trash/", view.docs)
        for name in os.listdir(os.path.join(trash, "files")):
            info = os.path.join(trash, "info", name + ".trashinfo")
            if not os.path.isfile(info) or os.path.getsize(info) == 0:
                view.problems.append("Trash/%s has no .trashinfo" % name)
    return view


MODEL_FILES = ("model.onnx", "onnx/model.onnx", "tokenizer.json", "config.json", "tokenizer_config.json",
               "special_tokens_map.json", "version.txt")


def _model(home, out):
    """The model as a user has it: none without its marker, else one entry
    standing for the bytes of every file (a missing one counts)."""
    folder = os.path.join(home, ".velna", "models", "all-MiniLM-L6-v2")
    if not os.path.isfile(os.path.join(folder, "version.txt")):
        return
    h = hashlib.sha256()
    for name in MODEL_FILES:
        try:
            with open(os.path.join(folder, name), "rb") as f:
                h.update(name.encode() + b"\0" + f.read() + b"\1")
        except OSError:
            h.update(name.encode() + b" missing\1")
    out["~/.velna/models/all-MiniLM-L6-v2 (every file)"] = h.hexdigest().encode()


def _ids(answer, key):
    if answer[0] != "ok" or not isinstance(answer[1], list):
        return set()
    return {item.get(key) for item in answer[1] if isinstance(item, dict)}


def _statuses(answer):
    if answer[0] != "ok" or not isinstance(answer[1], list):
        return {}
    return {p.get("id"): p.get("status") for p in answer[1] if isinstance(p, dict)}


def _describe(data):
    if data is None:
        return "missing"
    if len(data) == 0:
        return "0 bytes"
    if data.count(0) == len(data):
        return "%d zero bytes" % len(data)
    return "%d bytes" % len(data)


def _lost_text(path, got, old, new):
    if got == old and old is not None:
        return "%s is back to its old text (%s; the new has %s)" % (path, _describe(old), _describe(new))
    if got is None and old is None:
        return "%s is gone (the new has %s)" % (path, _describe(new))
    return "%s: %s (old %s, new %s)" % (path, _describe(got), _describe(old), _describe(new))


def losses(view, old, new, answered, case):
    """What the state lost: empty when it is the old or the new state (the new
    one once the command answered), by every measure."""
    lost = list(view.problems)
    exists = [v.answers.get("exists", True) for v in (old, new, view)]
    if not exists[2]:
        return [] if not exists[0] and not answered else ["the project folder is gone"]
    if not exists[0]:
        old = View()   # the folder was made by the command: nothing in it before
    # Documents.
    paths = sorted(set(old.docs) | set(new.docs) | set(view.docs))
    if case.atomic:
        whole = [new.docs] if answered else [old.docs, new.docs]
        if view.docs not in whole:
            wrong = [p for p in paths if view.docs.get(p) not in (old.docs.get(p), new.docs.get(p))]
            for p in wrong:
                lost.append(_lost_text(p, view.docs.get(p), old.docs.get(p), new.docs.get(p)))
            if not wrong:
                olds = [p for p in paths if old.docs.get(p) != new.docs.get(p) and view.docs.get(p) == old.docs.get(p)]
                lost.append("the change was answered but is undone" if view.docs == old.docs else
                            "a mix of old and new, old: " + ", ".join(olds[:4]))
    else:
        for p in paths:
            got = view.docs.get(p)
            allowed = [new.docs.get(p)] if answered else [old.docs.get(p), new.docs.get(p)]
            if got not in allowed:
                lost.append(_lost_text(p, got, old.docs.get(p), new.docs.get(p)))
    # Every store loads where it loaded before and after.
    for label, answer in view.answers.items():
        if answer[0] == "error" and old.answers.get(label, ("ok",))[0] == "ok" and new.answers[label][0] == "ok":
            lost.append("%s does not load: %s" % (label, answer[1]))
    # Nothing listed before is gone; what the command answered is kept.
    for label, key in [("checkpoints", "id"), ("named versions", "id")] + \
            [(label, "version_id") for label in view.answers if label.startswith("versions of ")]:
        old_ids, new_ids = _ids(old.answers.get(label, ("ok", [])), key), _ids(new.answers[label], key)
        gone = (new_ids if answered else old_ids & new_ids) - _ids(view.answers[label], key)
        if gone:
            lost.append("%s lost %s" % (label, ", ".join(sorted(map(str, gone)))))
    old_status, new_status, status = (_statuses(x.answers.get("proposals", ("ok", []))) for x in (old, new, view))
    for pid in set(old_status) | set(new_status):
        allowed = [new_status.get(pid)] if answered else [old_status.get(pid), new_status.get(pid)]
        if status.get(pid) not in allowed:
            lost.append("proposal %s is %s (old %s, new %s)" % (pid, status.get(pid), old_status.get(pid), new_status.get(pid)))
    if case.tie and old.docs != new.docs:
        if view.docs == new.docs and status.get(case.tie) != new_status.get(case.tie):
            lost.append("the documents are new but proposal %s is %s" % (case.tie, status.get(case.tie)))
        if view.docs == old.docs and status.get(case.tie) != old_status.get(case.tie):
            lost.append("the documents are old but proposal %s is %s" % (case.tie, status.get(case.tie)))
    if case.tie_new and old.docs != new.docs:
        for pid in set(new_status) - set(old_status):
            if view.docs == new.docs and status.get(pid) != new_status.get(pid):
                lost.append("the documents are new but proposal %s is %s" % (pid, status.get(pid)))
            if view.docs == old.docs and status.get(pid) is not None:
                lost.append("the documents are old but proposal %s is there, %s" % (pid, status.get(pid)))
    for label, _, _ in case.answers:
        allowed = [new.answers[label]] if answered else [old.answers.get(label), new.answers[label]]
        if view.answers[label] not in allowed:
            lost.append("%s: %s (old %s, new %s)" % (label, view.answers[label], old.answers.get(label), new.answers[label]))
    prefs = view.answers["preferences"]
    allowed = [new.answers["preferences"]] if answered else [old.answers.get("preferences", prefs), new.answers["preferences"]]
    if prefs not in allowed:
        lost.append("preferences are neither the old nor the new ones" if not answered
                    else "the saved preferences are gone")
    return lost
