# Runs velna-cli on a project with a home folder of its own: plain, as a
# script session, or recorded under strace.
import json
import os
import subprocess

import strace_log

TIMEOUT = 60


def env_for(home):
    env = dict(os.environ)
    env["HOME"] = home
    env["XDG_DATA_HOME"] = os.path.join(home, ".local", "share")
    env.pop("XDG_CONFIG_HOME", None)
    # A case that brings resources of its own keeps them beside the home.
    resources = os.path.join(os.path.dirname(home), "resources")
    if os.path.isdir(resources):
        env["VELNA_RESOURCE_DIR"] = resources
    return env


def request(command, args=None):
    return json.dumps({"command": command, "args": {} if args is None else args})


def session(cli, home, project, requests, wrapper=()):
    """Sends each request on one `--script` session; the replies (parsed) in
    order and the session's standard error."""
    argv = list(wrapper) + [cli, "--root", project, "--script"]
    run = subprocess.run(argv, input="".join(r + "\n" for r in requests).encode(), env=env_for(home),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT, cwd=home)
    replies = []
    for line in run.stdout.decode("utf-8", "replace").splitlines():
        if line.startswith('{"event"'):
            continue
        try:
            replies.append(json.loads(line))
        except ValueError:
            replies.append({"error": "unreadable reply: " + line})
    while len(replies) < len(requests):
        replies.append({"error": "no reply (exit status %d)" % run.returncode})
    return replies, run.stderr.decode("utf-8", "replace")


def ok(cli, home, project, command, args=None):
    """One command's answer; raises when it is an error (setting up a case)."""
    reply = session(cli, home, project, [request(command, args)])[0][0]
    if "ok" not in reply:
        raise RuntimeError("%s failed while setting up: %s" % (command, reply.get("error")))
    return reply["ok"]


def recorded(cli, home, project, requests, log_path):
    """Runs the requests under strace; (replies, completed calls)."""
    wrapper = ["strace", "-f", "-v", "-y", "-xx", "-s", str(1 << 24), "-o", log_path, "-e", "trace=" + strace_log.TRACED_CALLS]
    replies, err = session(cli, home, project, requests, wrapper)
    with open(log_path, "r", encoding="latin-1") as f:
        calls = strace_log.parse(f.read())
    return replies, calls, err
