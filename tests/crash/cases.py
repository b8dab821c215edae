# The commands that write, each with the project it starts from: a setup
# that builds the project (untraced), then the one request whose calls are
# recorded.
import hashlib
import json
import os
import shutil
from dataclasses import dataclass, field

import velna_run


@dataclass
class Case:
    request: tuple                 # (command, args) recorded
    atomic: bool = False           # the documents change as a whole (old or new, never a mix)
    tie: str = ""                  # a proposal whose status follows the documents
    tie_new: bool = False          # so does every proposal the command adds
    version_files: list = field(default_factory=list)  # files whose version lists are checked
    root: str = ""                 # the project the checks open (default: the case's project)
    # (label, command, args) whose answer is the new one once the command
    # answered, and the old or the new one before.
    answers: list = field(default_factory=list)
    # The sentence model of the home folder is judged too: none (no marker)
    # or every file whole, never a marker over other files.
    home_model: bool = False


class Setup:
    """What a case's setup works with: the case's folders and velna-cli."""

    def __init__(self, cli, base):
        self.cli = cli
        self.base = base
        self.home = os.path.join(base, "home")
        self.proj = os.path.join(base, "proj")
        self.ext = os.path.join(base, "ext")
        for d in (self.home, self.proj, self.ext):
            os.makedirs(d, exist_ok=True)

    def write(self, rel, text, under=None):
        path = os.path.join(under or self.proj, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())

    def ok(self, command, args=None):
        return velna_run.ok(self.cli, self.home, self.proj, command, args)

    def notes(self, count, prefix="n", folder=""):
        for i in range(count):
            self.write(os.path.join(folder, "%s%d.md" % (prefix, i)), "# Note %d\n\nThe old text of note %d.\n" % (i, i) * 20)

    def proposal(self, pid, changes):
        body = {"proposals": {pid: {"id": pid, "description": "a change", "timestamp": "2026-01-02T03:04:05Z",
                                    "status": "pending", "changes": changes}}}
        self.write(".velna_proposals.json", json.dumps(body))


def _read(s, rel):
    with open(os.path.join(s.proj, rel), "rb") as f:
        return f.read().decode()


def write_file(s):
    s.notes(2)
    return Case(("write_file", {"path": "n0.md", "content": "# Note 0\n\nThe new text.\n" * 30}))


def write_file_new_folders(s):
    s.notes(1)
    return Case(("write_file", {"path": "newdir/deeper/made.md", "content": "# Made\n\nA new note.\n"}))


def write_file_edits(s):
    s.notes(1)
    old = _read(s, "n0.md")
    return Case(("write_file_edits", {"path": "n0.md", "baseHash": hashlib.sha256(old.encode()).hexdigest(),
                                      "edits": [{"from": 2, "to": 6, "insert": "Edited"}]}))


def write_file_binary(s):
    s.write("img.png", bytes(range(256)) * 8)
    # This command takes the path the page gives it: an absolute one.
    return Case(("write_file_binary", {"path": os.path.join(s.proj, "img.png"), "data": list(bytes(reversed(range(256))) * 6)}))


def import_external_files(s):
    s.notes(1)
    sources = []
    for i in range(4):
        s.write("import%d.md" % i, "# Imported %d\n\nBrought in from outside.\n" % i * 10, under=s.ext)
        sources.append(os.path.join(s.ext, "import%d.md" % i))
    s.ok("create_folder", {"path": "inbox"})
    return Case(("import_external_files", {"sourcePaths": sources, "destFolder": "inbox"}))


def save_preferences(s):
    s.ok("save_preferences", {"preferences": {"tab_size": 2}})
    return Case(("save_preferences", {"preferences": {"tab_size": 8, "theme": "light"}}))


def create_file_version(s):
    s.notes(1)
    s.ok("create_file_version", {"filePath": "n0.md", "trigger": "direct_edit"})
    s.write("n0.md", "# Note 0\n\nChanged since.\n")
    return Case(("create_file_version", {"filePath": "n0.md", "trigger": "direct_edit"}), version_files=["n0.md"])


def create_first_version(s):
    s.notes(1)
    return Case(("create_file_version", {"filePath": "n0.md", "trigger": "direct_edit"}), version_files=["n0.md"])


def create_named_version(s):
    s.notes(1)
    v = s.ok("create_file_version", {"filePath": "n0.md", "trigger": "direct_edit"})
    return Case(("create_named_version", {"filePath": "n0.md", "versionId": v["version_id"], "name": "Keeper"}),
                version_files=["n0.md"])


def delete_named_version(s):
    s.notes(1)
    v = s.ok("create_file_version", {"filePath": "n0.md", "trigger": "direct_edit"})
    named = s.ok("create_named_version", {"filePath": "n0.md", "versionId": v["version_id"], "name": "Gone"})
    return Case(("delete_named_version", {"id": named["id"]}), version_files=["n0.md"])


def _two_versions(s):
    s.notes(1)
    v1 = s.ok("create_file_version", {"filePath": "n0.md", "trigger": "direct_edit"})
    s.ok("write_file", {"path": "n0.md", "content": "# Note 0\n\nThe second text.\n"})
    v2 = s.ok("create_file_version", {"filePath": "n0.md", "trigger": "direct_edit"})
    s.ok("write_file", {"path": "n0.md", "content": "# Note 0\n\nThe third text, not versioned.\n"})
    return v1, v2


def restore_file_to_version(s):
    v1, _ = _two_versions(s)
    return Case(("restore_file_to_version", {"filePath": "n0.md", "versionId": v1["version_id"]}), version_files=["n0.md"])


def restore_file_to_version_before(s):
    # A version an accept took holds the text from before the change.
    s.notes(1)
    s.proposal("p0", [{"file_path": "n0.md", "operation": "edit", "description": "e",
                       "new_content": "# Note 0\n\nAccepted.\n", "old_content": _read(s, "n0.md")}])
    s.ok("accept_proposal", {"id": "p0"})
    s.ok("write_file", {"path": "n0.md", "content": "# Note 0\n\nWritten after the accept.\n"})
    taken = [v for v in s.ok("get_file_versions", {"filePath": "n0.md"}) if v.get("proposal_id")]
    return Case(("restore_file_to_version_before", {"filePath": "n0.md", "versionId": taken[0]["version_id"]}),
                version_files=["n0.md"])


def restore_file_from_checkpoint(s):
    s.notes(2)
    cp = s.ok("create_checkpoint", {"trigger": "manual", "description": "before"})
    s.ok("write_file", {"path": "n0.md", "content": "# Note 0\n\nChanged after the checkpoint.\n"})
    return Case(("restore_file_from_checkpoint", {"checkpointId": cp["id"], "filePath": "n0.md"}),
                version_files=["n0.md"])


def create_checkpoint(s):
    s.notes(6)
    s.notes(3, folder="sub")
    s.ok("create_checkpoint", {"trigger": "manual", "description": "first"})
    s.write("n0.md", "# Note 0\n\nChanged.\n")
    return Case(("create_checkpoint", {"trigger": "manual", "description": "second"}))


def restore_to_checkpoint(s):
    s.notes(4)
    cp = s.ok("create_checkpoint", {"trigger": "manual", "description": "before"})
    for i in range(3):
        s.ok("write_file", {"path": "n%d.md" % i, "content": "# Note %d\n\nChanged after.\n" % i})
    s.ok("write_file", {"path": "later/new.md", "content": "# New\n"})
    s.ok("delete_item", {"path": "n3.md"})
    proposal = s.ok("restore_to_checkpoint", {"checkpointId": cp["id"]})
    return Case(("accept_proposal", {"id": proposal["id"]}), atomic=True, tie=proposal["id"],
                version_files=["n0.md", "n1.md"])


def _accept_changes(s):
    s.notes(8)
    changes = [{"file_path": "n%d.md" % i, "operation": "edit", "description": "e",
                "new_content": "# Note %d\n\nThe accepted text.\n" % i * 10, "old_content": _read(s, "n%d.md" % i)}
               for i in range(5)]
    changes += [{"file_path": "new/sub/c0.md", "operation": "create", "description": "c", "new_content": "# C0\n"},
                {"file_path": "c1.md", "operation": "create", "description": "c", "new_content": "# C1\n" * 40},
                {"file_path": "n5.md", "new_path": "moved/n5.md", "operation": "move", "description": "m",
                 "new_content": None, "old_content": None},
                {"file_path": "n6.md", "operation": "delete", "description": "d", "new_content": None, "old_content": None}]
    s.proposal("p1", changes)


def accept_proposal(s):
    _accept_changes(s)
    return Case(("accept_proposal", {"id": "p1"}), atomic=True, tie="p1", version_files=["n0.md", "n1.md"])


def accept_proposal_changes(s):
    # The rest of a proposal two of whose changes were accepted before: the
    # documents and the status that the last decision settles go together.
    _accept_changes(s)
    s.ok("accept_proposal_changes", {"id": "p1", "changes": [0, 1]})
    return Case(("accept_proposal_changes", {"id": "p1", "changes": [2, 3, 4, 5, 6, 7, 8]}), atomic=True, tie="p1",
                version_files=["n0.md", "n2.md"],
                answers=[("the proposal", "get_proposal", {"id": "p1"})])


def revert_proposal(s):
    # The revert's own proposal enters the file with its accept: a cut
    # leaves both or neither, never a revert waiting that blocks the next.
    _accept_changes(s)
    s.ok("accept_proposal", {"id": "p1"})
    return Case(("revert_proposal", {"id": "p1"}), atomic=True, tie_new=True, version_files=["n0.md", "n1.md"])


def accept_reviewed_changes(s):
    # Every change as the review showed it: n0 with the person's own text,
    # n1 with one of its parts taken back, the rest as proposed; the
    # documents, the person's text and the status go together.
    _accept_changes(s)
    seen = lambda rel: hashlib.sha256(_read(s, rel).encode()).hexdigest()
    choices = [{"index": 0, "seen": seen("n0.md"), "text": "# Note 0\n\nThe person's own text.\n" * 10},
               {"index": 1, "seen": seen("n1.md"), "text": _read(s, "n1.md").replace("old text", "accepted text", 3)}]
    choices += [{"index": i, "seen": seen("n%d.md" % i)} for i in (2, 3, 4)]
    choices += [{"index": 5, "seen": ""}, {"index": 6, "seen": ""}, {"index": 7, "seen": seen("n5.md")},
                {"index": 8, "seen": seen("n6.md")}]
    return Case(("accept_reviewed_changes", {"id": "p1", "changes": choices}), atomic=True, tie="p1",
                version_files=["n0.md", "n1.md"], answers=[("the proposal", "get_proposal", {"id": "p1"})])


def reject_proposal_changes(s):
    _accept_changes(s)
    return Case(("reject_proposal_changes", {"id": "p1", "changes": [1, 6], "reason": "not these"}), atomic=True,
                answers=[("the proposal", "get_proposal", {"id": "p1"})])


def reject_proposal(s):
    _accept_changes(s)
    return Case(("reject_proposal", {"id": "p1", "reason": "not now"}), atomic=True, tie="p1")


def delete_item(s):
    s.notes(2)
    s.notes(2, folder="old")
    return Case(("delete_item", {"path": "n1.md"}), atomic=True)


def delete_folder(s):
    s.notes(1)
    s.notes(3, folder="old")
    return Case(("delete_item", {"path": "old"}), atomic=True)


def rename_folder(s):
    s.notes(5, folder="notes")
    s.notes(2)
    s.ok("create_file_version", {"filePath": "notes/n0.md", "trigger": "direct_edit"})
    return Case(("rename_item", {"oldPath": "notes", "newPath": "archive"}), atomic=True,
                version_files=["archive/n0.md"])


def apply_rename_link_updates(s):
    s.notes(4, folder="notes")
    for i in range(8):
        s.write("l%d.md" % i, "# Links %d\n\nSee [x](notes/n%d.md) and [[notes/n%d]].\n" % (i, i % 4, i % 4))
    s.ok("rebuild_graph_index")
    replacements = s.ok("scan_rename_link_updates", {"oldPath": "notes", "newPath": "archive"})
    s.ok("rename_item", {"oldPath": "notes", "newPath": "archive"})
    return Case(("apply_rename_link_updates", {"replacements": replacements}))


def initialize_project_if_needed(s):
    return Case(("initialize_project_if_needed", None))


def create_starter_project(s):
    return Case(("create_starter_project", None), root=os.path.join(s.home, "Velna Starter Project"))


def rebuild_graph_index(s):
    for i in range(6):
        s.write("g%d.md" % i, "# G%d\n\n[[g%d]] #tag%d\n" % (i, (i + 1) % 6, i))
    s.ok("rebuild_graph_index")
    s.write("g0.md", "# G0\n\n[[g2]] #other\n")
    return Case(("rebuild_graph_index", None))


CASES = {f.__name__: f for f in (
    write_file, write_file_new_folders, write_file_edits, write_file_binary, import_external_files,
    save_preferences, create_first_version, create_file_version, create_named_version, delete_named_version,
    restore_file_to_version, restore_file_to_version_before, restore_file_from_checkpoint,
    create_checkpoint, restore_to_checkpoint, accept_proposal, reject_proposal, accept_proposal_changes,
    reject_proposal_changes, revert_proposal, accept_reviewed_changes, delete_item, delete_folder,
    rename_folder, apply_rename_link_updates, initialize_project_if_needed, create_starter_project,
    rebuild_graph_index)}


def update_wiki_link(s):
    s.notes(2)
    s.write("links.md", "# Links\n\nSee [[n0]] and [[n1]].\n")
    return Case(("update_wiki_link", {"filePath": "links.md", "line": 2, "oldTarget": "n0", "newTarget": "n1"}))


def update_markdown_tags(s):
    s.notes(1)
    return Case(("update_markdown_tags", {"filePath": "n0.md", "tags": ["kept", "new"]}))


CASES.update({f.__name__: f for f in (update_wiki_link, update_markdown_tags)})


def discard_recovery_draft(s):
    s.notes(1)
    s.ok("keep_recovery_draft", {"path": "n0.md", "text": "# Note 0\n\nUnsaved, then thrown away.\n"})
    return Case(("discard_recovery_draft", {"path": "n0.md"}),
                answers=[("draft of n0.md", "get_recovery_draft", {"path": "n0.md"})])


def update_external_tags(s):
    s.notes(2)
    s.write("report.pdf", "%PDF-1.4\n")  # tags read back count only for a file that is there
    s.ok("rebuild_graph_index")
    return Case(("update_external_tags", {"filePath": "report.pdf", "tags": ["q3", "draft"]}),
                answers=[("tags of report.pdf", "get_file_graph_context", {"filePath": "report.pdf"})])


CASES.update({f.__name__: f for f in (discard_recovery_draft, update_external_tags)})


def ensure_model_available(s):
    # The install every model goes through, the downloaded one included: from
    # a resource folder beside the home (velna_run points the program at it).
    models = os.path.join(os.path.dirname(os.path.abspath(s.cli)), "stand_in_models", "bag_of_words")
    shutil.copytree(models, os.path.join(s.base, "resources"))
    return Case(("ensure_model_available", None), home_model=True)


CASES.update({f.__name__: f for f in (ensure_model_available,)})
