# ctest-groups: model:420
"""Journeys of the search model's download: offered where it is missing,
downloaded from a local HTTPS server (tests/semantic/model_server.py, with its
own certificate authority) under a download list of the stand-in model's
hashes, cancelled from the window, the window closed in the middle, then
resumed, indexed and searched by meaning. Nothing leaves 127.0.0.1."""
import hashlib
import json
import os
import subprocess

from page_journeys import *  # noqa: F401,F403
import page_journeys as pj

MODEL_FILES = ["model.onnx", "tokenizer.json", "config.json", "tokenizer_config.json", "special_tokens_map.json"]
DOWNLOAD = "Download the search model (about 90 MB) from huggingface.co"


class ModelServer:
    """The stand-in model served over HTTPS, and resources that list it."""

    def __init__(self, h, stand_in):
        self.dir = os.path.join(h.dir, "model-server")
        files = os.path.join(self.dir, "files")
        entries = []
        for name in MODEL_FILES:
            rel = "onnx/model.onnx" if name == "model.onnx" else name
            with open(os.path.join(stand_in, "models", "all-MiniLM-L6-v2", name), "rb") as f:
                data = f.read()
            os.makedirs(os.path.dirname(os.path.join(files, rel)), exist_ok=True)
            with open(os.path.join(files, rel), "wb") as f:
                f.write(data)
            entries.append({"path": rel, "saveAs": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
        self.behave({})
        self.log = os.path.join(self.dir, "requests.log")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "semantic", "model_server.py")
        self.proc = subprocess.Popen(["/usr/bin/python3", script, files, os.path.join(self.dir, "certs"),
                                      os.path.join(self.dir, "behaviour.json"), self.log, "400"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.base = "https://127.0.0.1:" + self.proc.stdout.readline().decode().strip()
        self.ca = os.path.join(self.dir, "certs", "ca.pem")
        # The application's own resources, with this server's download list.
        self.resources = os.path.join(self.dir, "resources")
        shipped = os.path.join(os.path.dirname(os.path.abspath(pj.VELNA)), "resources")
        os.makedirs(os.path.join(self.resources, "models"))
        for entry in os.listdir(shipped):
            if entry != "models":
                os.symlink(os.path.join(os.path.realpath(shipped), entry), os.path.join(self.resources, entry))
        with open(os.path.join(self.resources, "models", "all-MiniLM-L6-v2.download.json"), "w") as f:
            json.dump({"repository": "sentence-transformers/all-MiniLM-L6-v2",
                       "revision": "0123456789abcdef0123456789abcdef01234567", "baseUrl": self.base, "files": entries}, f)

    def behave(self, behaviour):
        with open(os.path.join(self.dir, "behaviour.json"), "w") as f:
            json.dump(behaviour, f)

    def requests(self):
        with open(self.log) as f:
            return f.read()

    def env(self):
        return {"VELNA_RESOURCE_DIR": self.resources, "VELNA_TEST_MODEL_CA_FILE": self.ca}

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def progress_value(w):
    return w.d.execute_script("return document.querySelector('.semantic .model-progress progress')?.value ?? -1")


def journey_model_download_cancel_close_and_resume(h):
    stand_in = pj.stand_in_resources()
    if not stand_in:
        raise Skip("the stand-in models were not built")
    if not h.has_command("download_model"):
        raise Skip("the model download is not in this build")
    server = ModelServer(h, stand_in)
    model = os.path.join(h.home, ".velna", "models", "all-MiniLM-L6-v2")
    part = os.path.join(h.home, ".velna", "model-download", "0123456789abcdef0123456789abcdef01234567", "model.onnx.part")
    root = h.project("Pets", {"pets.md": "# Pets\nthe cat and the dog are pets\n",
                              "space.md": "# Space\nrockets orbit the moon and stars\n"})
    h.save_prefs(QUIET)
    try:
        # A slow server, so that a person has the time to change their mind.
        server.behave({"rate": 150000})
        w = Window(h, env=server.env())
        try:
            open_by_path(w, root)
            # Settings offer it too, saying where it goes.
            w.click_text(".status-line button", "Settings")
            offer = w.wait(lambda: next(f for f in w.d.find_elements(By.CSS_SELECTOR, ".settings fieldset")
                                        if "Search by meaning" in f.text), "the model in Settings")
            assert DOWNLOAD in offer.text and "~/.velna/models/all-MiniLM-L6-v2" in offer.text, offer.text
            w.click_text(".modal button", "Done")
            assert not os.path.exists(server.log) or server.requests() == "", "something was fetched before the click"

            show_panels(w, ["search"])
            w.click_text(".semantic .model-download button", DOWNLOAD)
            w.wait(lambda: progress_value(w) > 0, "the progress bar moving")
            w.shot("model-download-progress")
            w.click_text(".semantic .model-progress button", "Cancel")
            error = w.find(".semantic .model-download .error-inline")
            assert "The model download was cancelled" in error.text, error.text
            w.find(".semantic .model-download button")
            assert not os.path.exists(os.path.join(model, "version.txt"))

            # Downloading again, then the window closed in the middle.
            w.click_text(".semantic .model-download button", DOWNLOAD)
            w.wait(lambda: progress_value(w) > 0, "the progress bar moving again")
            w.close_and_wait()
        finally:
            w.quit()
        assert not os.path.exists(os.path.join(model, "version.txt")), "a model placed by a download that was stopped"
        kept = os.path.getsize(part)
        assert kept > 0, "nothing kept of the stopped download"

        # The next start goes on from what came, then indexes and searches.
        server.behave({})
        w = Window(h, env=server.env())
        try:
            open_by_path(w, root)
            show_panels(w, ["search"])
            w.click_text(".semantic .model-download button", DOWNLOAD)
            w.gone(".semantic .model-download")
            field = w.find('input[aria-label="Search by meaning"]')
            field.send_keys("rockets moon")

            def first_hit():
                field.send_keys(Keys.ENTER)
                hits = texts(w, ".semantic .search-results strong")
                return hits[0] if hits else None
            w.wait(lambda: first_hit() == "space.md", "space.md found by meaning")
            w.shot("model-downloaded-and-searched")
        finally:
            w.quit()
        assert "onnx/model.onnx bytes=%d-" % kept in server.requests(), server.requests()
        with open(os.path.join(model, "version.txt")) as f:
            assert f.read().strip() == "all-MiniLM-L6-v2-q-v4"
    finally:
        server.stop()


GROUPS = {"model": [journey_model_download_cancel_close_and_resume]}
