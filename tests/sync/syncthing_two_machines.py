#!/usr/bin/python3
# Two machines' worth of one project carried by real Syncthing: two
# instances on 127.0.0.1 (discovery, relays, NAT, usage and crash reports
# off), each with its own home and its own copy of the project, each folder
# opened by its own `velna-cli --script`. The link is paused, both sides edit
# the same note (one side a second note too) and it is resumed; Syncthing
# then leaves its conflict copy, and Velna must list it, offer the merge as a
# review holding both sides' changes, and on accept leave one note with both
# and the copy in the Trash. Velna's own files must never reach the other side.
#
#   syncthing_two_machines.py --cli build/velna-cli [--syncthing PATH] [--rounds N] [--keep]
#
# Each round edits separate paragraphs (merged with no question); a last
# round edits the same paragraph (offered part by part, no text lost).
# Everything waits on states (REST answers, files on disk), bounded in time.
# Exit 0 when every check holds; the figures go to standard output.
import argparse
import glob
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

REPLY_TIMEOUT = 120
STATE_TIMEOUT = 180  # the longest wait for a state of Syncthing's, on a busy machine
FOLDER = "notes"

PARAGRAPHS = ["# Trip", "The train leaves at nine from the north station.",
              "The hotel is by the sea, ten minutes from the harbour.",
              "Bring a coat, the evenings are cold.", "Call Ann before leaving."]


def text_of(paragraphs):
    return "\n\n".join(paragraphs) + "\n"


def env_for(home):
    env = dict(os.environ)
    env["HOME"] = home
    env["XDG_DATA_HOME"] = os.path.join(home, ".local", "share")
    env.pop("XDG_CONFIG_HOME", None)
    return env


def free_ports(n):
    """Ports free on 127.0.0.1 now (held open together, so all differ)."""
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def wait_for(what, check, timeout=STATE_TIMEOUT):
    """Polls check() until it answers something true; fails naming `what`."""
    deadline = time.monotonic() + timeout
    delay = 0.05
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = check()
            if value:
                return value
        except (OSError, urllib.error.URLError, ValueError, KeyError) as e:
            last_error = e
        time.sleep(delay)
        delay = min(delay * 2, 0.5)
    raise AssertionError("timed out waiting for %s%s" % (what, " (last error: %s)" % last_error if last_error else ""))


class Velna:
    """One `velna-cli --script` process on one machine's project."""

    def __init__(self, cli, home, project):
        self.proc = subprocess.Popen([cli, "--script"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env_for(home), cwd=home)
        self.lines = queue.Queue()
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()
        self.ok("set_root_path", {"path": project})

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith(b'{"event"'):
                self.events.append(json.loads(line))
            else:
                self.lines.put(line)
        self.lines.put(None)

    def call(self, command, args=None):
        self.proc.stdin.write((json.dumps({"command": command, "args": {} if args is None else args}) + "\n").encode())
        self.proc.stdin.flush()
        line = self.lines.get(timeout=REPLY_TIMEOUT)
        if line is None:
            raise RuntimeError("%s: velna-cli ended (status %s)" % (command, self.proc.poll()))
        return json.loads(line)

    def ok(self, command, args=None):
        reply = self.call(command, args)
        if "ok" not in reply:
            raise AssertionError("%s %s: %s" % (command, json.dumps(args), reply.get("error")))
        return reply["ok"]

    def save(self, path, text):
        """A save as the page makes it: the text, then a version of it."""
        self.ok("write_file", {"path": path, "content": text})
        self.ok("create_file_version", {"filePath": path, "trigger": "direct_edit"})

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=REPLY_TIMEOUT + 60)


class Syncthing:
    """One Syncthing instance, configured for this machine only."""

    def __init__(self, program, home, name):
        self.program, self.home, self.name = program, home, name
        subprocess.run([program, "generate", "--home=" + home, "--no-default-folder"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env_for(home))
        self.config_path = os.path.join(home, "config.xml")
        root = ET.parse(self.config_path).getroot()
        self.device_id = root.find("device").get("id")
        self.api_key = root.find("gui/apikey").text
        self.proc = None

    def configure(self, listen_port, gui_port, folder_path, other):
        tree = ET.parse(self.config_path)
        root = tree.getroot()
        options = root.find("options")
        settings = {
            "listenAddress": "tcp://127.0.0.1:%d" % listen_port, "globalAnnounceEnabled": "false",
            "localAnnounceEnabled": "false", "relaysEnabled": "false", "natEnabled": "false",
            "urAccepted": "-1", "crashReportingEnabled": "false", "autoUpgradeIntervalH": "0",
            "startBrowser": "false", "stunKeepaliveStartS": "0", "announceLANAddresses": "false",
            "reconnectionIntervalS": "1",
        }
        for key, value in settings.items():
            element = options.find(key)
            if element is None:
                element = ET.SubElement(options, key)
            element.text = value
        root.find("gui/address").text = "127.0.0.1:%d" % gui_port
        device = ET.SubElement(root, "device", id=other.device_id, name=other.name, compression="metadata",
                               introducer="false")
        ET.SubElement(device, "address").text = "tcp://127.0.0.1:%d" % other.listen_port
        ET.SubElement(device, "autoAcceptFolders").text = "false"
        folder = ET.SubElement(root, "folder", id=FOLDER, label=FOLDER, path=folder_path, type="sendreceive",
                               rescanIntervalS="3600", fsWatcherEnabled="false", ignorePerms="false")
        for device_id in (self.device_id, other.device_id):
            ET.SubElement(folder, "device", id=device_id)
        # Without it Syncthing keeps no conflict copy and drops the older text.
        ET.SubElement(folder, "maxConflicts").text = "10"
        ET.SubElement(folder, "markerName").text = ".stfolder"
        tree.write(self.config_path)
        self.gui_port = gui_port

    def start(self, log_path):
        self.log = open(log_path, "wb")
        env = env_for(self.home)
        env.update({"STNOUPGRADE": "1", "STNORESTART": "1", "STNODEFAULTFOLDER": "1"})
        self.proc = subprocess.Popen([self.program, "serve", "--home=" + self.home, "--no-browser", "--no-restart",
                                      "--logflags=0"], stdout=self.log, stderr=subprocess.STDOUT, env=env)

    def rest(self, method, path, **query):
        url = "http://127.0.0.1:%d%s" % (self.gui_port, path)
        if query:
            url += "?" + urllib.parse.urlencode(query)
        request = urllib.request.Request(url, method=method, headers={"X-API-Key": self.api_key})
        with urllib.request.urlopen(request, timeout=30) as answer:
            body = answer.read()
        return json.loads(body) if body else None

    def connected_to(self, other):
        connections = self.rest("GET", "/rest/system/connections")["connections"]
        return connections.get(other.device_id, {}).get("connected", False)

    def idle_and_complete(self, other):
        status = self.rest("GET", "/rest/db/status", folder=FOLDER)
        completion = self.rest("GET", "/rest/db/completion", folder=FOLDER, device=other.device_id)
        return status["state"] == "idle" and status["needTotalItems"] == 0 and completion["completion"] == 100

    def scan(self):
        self.rest("POST", "/rest/db/scan", folder=FOLDER)

    def global_names(self):
        """Every name in the folder's global list (what the devices share)."""
        tree = self.rest("GET", "/rest/db/browse", folder=FOLDER)
        names = []

        def walk(entries, prefix):
            for entry in entries or []:
                names.append(prefix + entry["name"])
                walk(entry.get("children"), prefix + entry["name"] + "/")
        walk(tree, "")
        return names

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.rest("POST", "/rest/system/shutdown")
                self.proc.wait(timeout=30)
            except (OSError, urllib.error.URLError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()


class Machine:
    def __init__(self, base, name, program):
        self.name = name
        self.home = os.path.join(base, name)
        self.project = os.path.join(self.home, "Sync", "notes")
        os.makedirs(self.project)
        self.syncthing = Syncthing(program, os.path.join(self.home, "syncthing"), name)
        self.velna = None

    def read(self, rel):
        with open(os.path.join(self.project, rel), encoding="utf-8") as f:
            return f.read()

    def copies(self, note_stem):
        return sorted(os.path.basename(p) for p in glob.glob(os.path.join(glob.escape(self.project),
                                                                         note_stem + ".sync-conflict-*")))

    def trash(self):
        return os.path.join(self.home, ".local", "share", "Trash", "files")


class Link:
    def __init__(self, a, b):
        self.a, self.b = a, b

    def in_sync(self):
        for one, other in ((self.a, self.b), (self.b, self.a)):
            if not one.syncthing.connected_to(other.syncthing) or not one.syncthing.idle_and_complete(other.syncthing):
                return False
        return True

    def pause(self):
        for one, other in ((self.a, self.b), (self.b, self.a)):
            one.syncthing.rest("POST", "/rest/system/pause", device=other.syncthing.device_id)
        wait_for("the link to go down", lambda: not self.a.syncthing.connected_to(self.b.syncthing)
                 and not self.b.syncthing.connected_to(self.a.syncthing))

    def resume(self):
        for one, other in ((self.a, self.b), (self.b, self.a)):
            one.syncthing.rest("POST", "/rest/system/resume", device=other.syncthing.device_id)

    def scan_both(self):
        self.a.syncthing.scan()
        self.b.syncthing.scan()


def check(condition, what, failures):
    print(("ok      " if condition else "FAILED  ") + what)
    if not condition:
        failures.append(what)


def no_velna_files_shared(link, failures, when):
    for m in (link.a, link.b):
        names = m.syncthing.global_names()
        check("Trip.md" in names, "%s: the notes are in %s's shared list" % (when, m.name), failures)
        shared = [n for n in names if os.path.basename(n).startswith(".velna")]
        check(not shared, "%s: no file of Velna's in %s's shared list %s" % (when, m.name, shared), failures)


def conflict_round(link, failures, same_paragraph, round_number):
    a, b = link.a, link.b
    start = a.read("Trip.md")
    paragraphs = start.rstrip("\n").split("\n\n")
    ours, theirs = list(paragraphs), list(paragraphs)
    if same_paragraph:
        ours[2] = paragraphs[2].rstrip(".") + ", with a view of the bay (laptop %d)." % round_number
        theirs[2] = paragraphs[2].rstrip(".") + ", breakfast from seven (desktop %d)." % round_number
    else:
        ours[1] = paragraphs[1] + " Tickets are booked (laptop %d)." % round_number
        theirs[3] = paragraphs[3] + " Gloves too (desktop %d)." % round_number
    other_text = "Packing list, round %d, written on the desktop only.\n" % round_number

    link.pause()
    a.velna.save("Trip.md", text_of(ours))
    b.velna.save("Trip.md", text_of(theirs))
    b.velna.save("Other.md", other_text)
    link.scan_both()
    link.resume()

    began = time.monotonic()
    copy = wait_for("Syncthing's conflict copy on %s" % a.name, lambda: a.copies("Trip"))[0]
    wait_for("both sides in sync again", link.in_sync)
    wait_for("the copy on both sides", lambda: b.copies("Trip") == a.copies("Trip"))
    print("  conflict copy %s after %.1f s" % (copy, time.monotonic() - began))
    check(b.read("Other.md") == other_text and a.read("Other.md") == other_text,
          "round %d: the note edited on one side only arrives whole" % round_number, failures)

    listed = a.velna.ok("list_sync_conflicts")
    entry = next((c for c in listed if c["copy"] == copy), None)
    check(entry is not None and entry["note"] == "Trip.md" and entry["client"] == "syncthing"
          and len(entry.get("device", "")) == 7 and "time" in entry,
          "round %d: Velna lists the copy with its device and time: %s" % (round_number, listed), failures)
    proposal = a.velna.ok("open_sync_conflict", {"copy": copy})
    conflict = proposal.get("sync_conflict", {})
    edit = next((c for c in proposal["changes"] if c["operation"] == "edit"), None)
    merged = edit["new_content"] if edit else a.read("Trip.md")
    check(proposal["source"] == {"type": "collaborator", "identifier": "sync"},
          "round %d: the review's source is the sync" % round_number, failures)
    check(all(p in merged for p in ours) and all(p in merged for p in theirs),
          "round %d: the merge holds every paragraph of both texts" % round_number, failures)
    if same_paragraph:
        clashes = conflict.get("clashes", [])
        check(len(clashes) == 1 and ours[2] in clashes[0]["note"] + clashes[0]["copy"]
              and theirs[2] in clashes[0]["note"] + clashes[0]["copy"],
              "round %d: the paragraph both changed is offered, both texts in it" % round_number, failures)
    else:
        check(conflict.get("clashes") == [] and conflict.get("base") == "history",
              "round %d: separate paragraphs merge with no question, against the history's text (%s)"
              % (round_number, conflict.get("base")), failures)
    # Nothing merged before the accept.
    check(a.copies("Trip") == [copy], "round %d: opening the review merged nothing" % round_number, failures)

    a.velna.ok("accept_proposal", {"id": proposal["id"]})
    check(a.read("Trip.md") == merged and not a.copies("Trip"),
          "round %d: after the accept one note holds both texts" % round_number, failures)
    check(os.path.exists(os.path.join(a.trash(), copy)), "round %d: the copy is in the Trash" % round_number,
          failures)
    a.syncthing.scan()
    wait_for("the merged note on %s" % b.name, lambda: link.in_sync() and b.read("Trip.md") == merged
             and not b.copies("Trip"))
    # The other machine keeps the merged text as its own saves do.
    b.velna.ok("create_file_version", {"filePath": "Trip.md", "trigger": "external_change"})
    check(a.velna.ok("list_sync_conflicts") == [] and b.velna.ok("list_sync_conflicts") == [],
          "round %d: no conflict left on either side" % round_number, failures)
    return not same_paragraph and conflict.get("clashes") == [] and all(p in merged for p in ours + theirs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--syncthing", default=shutil.which("syncthing"))
    parser.add_argument("--rounds", type=int, default=1, help="rounds of separate paragraphs")
    parser.add_argument("--keep", action="store_true")
    options = parser.parse_args()
    if not options.syncthing:
        print("syncthing is not installed (scripts/install-deps installs it)")
        return 1
    cli = os.path.abspath(options.cli)
    base = tempfile.mkdtemp(prefix="velna-syncthing-")
    failures = []
    a = b = None
    try:
        a, b = Machine(base, "laptop", options.syncthing), Machine(base, "desktop", options.syncthing)
        for m in (a, b):
            with open(os.path.join(m.project, "Trip.md"), "w", encoding="utf-8") as f:
                f.write(text_of(PARAGRAPHS))
            with open(os.path.join(m.project, "Other.md"), "w", encoding="utf-8") as f:
                f.write("Packing list.\n")
            os.makedirs(os.path.join(m.project, ".stfolder"))
            # Velna opens the folder before Syncthing first scans it, as on a
            # machine where the project was opened before it was shared.
            m.velna = Velna(cli, m.home, m.project)
            m.velna.ok("create_file_version", {"filePath": "Trip.md", "trigger": "direct_edit"})
            with open(os.path.join(m.project, ".stignore"), encoding="utf-8") as f:
                check(".velna*" in f.read().split("\n"), "%s: Velna wrote its line in .stignore" % m.name, failures)
            check(any(e["event"] == "sync-exclusion-added" for e in m.velna.events),
                  "%s: Velna said once that it keeps its data out" % m.name, failures)
        ports = free_ports(4)
        a.syncthing.listen_port, b.syncthing.listen_port = ports[0], ports[1]
        a.syncthing.configure(ports[0], ports[2], a.project, b.syncthing)
        b.syncthing.configure(ports[1], ports[3], b.project, a.syncthing)
        for m in (a, b):
            m.syncthing.start(os.path.join(base, m.name + "-syncthing.log"))
        for m in (a, b):
            wait_for("%s's Syncthing to answer" % m.name, lambda m=m: m.syncthing.rest("GET", "/rest/system/ping"))
        link = Link(a, b)
        wait_for("the two instances to connect and agree", link.in_sync)
        no_velna_files_shared(link, failures, "at the start")

        clean = 0
        for n in range(1, options.rounds + 1):
            clean += bool(conflict_round(link, failures, False, n))
        conflict_round(link, failures, True, options.rounds + 1)
        no_velna_files_shared(link, failures, "at the end")
        # Only the laptop opened a review: its proposals file stays with it.
        check(os.path.exists(os.path.join(a.project, ".velna_proposals.json"))
              and not os.path.exists(os.path.join(b.project, ".velna_proposals.json")),
              "the laptop's proposals file never reached the desktop", failures)
        print("separate paragraphs merged with no question: %d of %d" % (clean, options.rounds))
    except AssertionError as e:
        failures.append(str(e))
        print("FAILED  " + str(e))
    finally:
        for m in (a, b):
            if m and m.velna:
                m.velna.close()
            if m:
                m.syncthing.stop()
        if failures and os.path.isdir(base):
            for name in ("laptop-syncthing.log", "desktop-syncthing.log"):
                path = os.path.join(base, name)
                if os.path.exists(path):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        print("---- %s (last lines)\n%s" % (name, "".join(f.readlines()[-30:])))
        if options.keep:
            print("kept: " + base)
        else:
            shutil.rmtree(base, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
