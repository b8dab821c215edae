#!/usr/bin/python3
"""How fast the model download moves bytes, against curl fetching the same
files from the same local HTTPS server (tests/semantic/model_server.py, on
127.0.0.1 with its own certificate authority).

    bench/model_download.py BUILD_DIR [--rounds 5] [--model full_size]

Serves the stand-in model BUILD_DIR/stand_in_models/MODEL (full_size is of
the real model's size, about 90 MB). Each round, interleaved: curl fetches
the five files one after the other into a temp folder (the time of the
whole loop), then `velna-cli download_model` on a fresh HOME, whose log
line "Model files downloaded and checked: N bytes in S s" gives the time of
its transfer with the checks (size, SHA-256, flushes) and without the
install that follows. Prints the medians and the ratio; the aim is at most
1.10 (within 10% of curl).
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FILES = ["model.onnx", "tokenizer.json", "config.json", "tokenizer_config.json", "special_tokens_map.json"]
REVISION = "0123456789abcdef0123456789abcdef01234567"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--model", default="full_size")
    o = parser.parse_args()
    build = os.path.abspath(o.build)
    source = os.path.join(build, "stand_in_models", o.model, "models", "all-MiniLM-L6-v2")
    work = tempfile.mkdtemp(prefix="velna-model-bench-")
    try:
        files = os.path.join(work, "files")
        entries, urls_rel = [], []
        for name in FILES:
            rel = "onnx/model.onnx" if name == "model.onnx" else name
            os.makedirs(os.path.dirname(os.path.join(files, rel)), exist_ok=True)
            shutil.copyfile(os.path.join(source, name), os.path.join(files, rel))
            with open(os.path.join(files, rel), "rb") as f:
                data = f.read()
            entries.append({"path": rel, "saveAs": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
            urls_rel.append(rel)
        with open(os.path.join(work, "behaviour.json"), "w") as f:
            f.write("{}")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "semantic", "model_server.py")
        server = subprocess.Popen(["/usr/bin/python3", script, files, os.path.join(work, "certs"),
                                   os.path.join(work, "behaviour.json"), os.path.join(work, "log"), "3600"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        base = "https://127.0.0.1:" + server.stdout.readline().decode().strip()
        ca = os.path.join(work, "certs", "ca.pem")
        resources = os.path.join(work, "resources", "models")
        os.makedirs(resources)
        with open(os.path.join(resources, "all-MiniLM-L6-v2.download.json"), "w") as f:
            json.dump({"repository": "sentence-transformers/all-MiniLM-L6-v2", "revision": REVISION,
                       "baseUrl": base, "files": entries}, f)
        total = sum(e["size"] for e in entries)
        curl_times, velna_times = [], []
        for r in range(o.rounds):
            out = os.path.join(work, "curl-%d" % r)
            os.makedirs(out)
            began = time.monotonic()
            for rel in urls_rel:
                subprocess.run(["curl", "-s", "--fail", "--cacert", ca, "-o", os.path.join(out, os.path.basename(rel)),
                                "%s/sentence-transformers/all-MiniLM-L6-v2/resolve/%s/%s" % (base, REVISION, rel)], check=True)
            curl_times.append(time.monotonic() - began)
            shutil.rmtree(out)

            home = os.path.join(work, "home-%d" % r)
            os.makedirs(home)
            env = dict(os.environ, HOME=home, VELNA_RESOURCE_DIR=os.path.join(work, "resources"),
                       VELNA_TEST_MODEL_CA_FILE=ca)
            run = subprocess.run([os.path.join(build, "velna-cli"), "download_model"], env=env, capture_output=True, text=True)
            found = re.search(r"Model files downloaded and checked: (\d+) bytes in ([0-9.]+) s", run.stderr)
            if run.returncode != 0 or not found:
                sys.exit("velna-cli download_model failed: " + run.stderr[-2000:])
            velna_times.append(float(found.group(2)))
            shutil.rmtree(home)
        c, v = statistics.median(curl_times), statistics.median(velna_times)
        print("load average before the end: %s" % (os.getloadavg(),))
        print("%d bytes; curl median %.3f s (%.1f MB/s); velna median %.3f s (%.1f MB/s); ratio %.2f (aim <= 1.10)"
              % (total, c, total / c / 1e6, v, total / v / 1e6, v / c))
        server.stdin.close()
        server.wait(timeout=30)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
