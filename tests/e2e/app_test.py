#!/usr/bin/python3
"""The whole program end to end: the real `marrowfind` window driven through WebKitWebDriver, with
the real document service and the stand-in models shipped as archives, on a private data
directory and a fake desktop opener.

    app_test.py <marrowfind> <stand-in resource dir> <artifact dir>

The stand-in resource dir holds models/<id>.tar.zst for every model of the registry.
"""

import json
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from webdriver import Driver  # noqa: E402

APP = Path(os.environ.get("MF_APP", "build/bin/marrowfind"))
RESOURCES = Path(os.environ.get("MF_STANDIN_RESOURCES", "build/standin-resources"))
ARTIFACTS = Path(os.environ.get("MF_ARTIFACT_DIR", tempfile.gettempdir())) / "app"
IDENTIFIER = "com.marrowfind.desktop"
# Deadlines for waits that succeed, sized for the slowest honest run: the whole suite on a machine
# loaded far past its cores (ctest -j 8 beside 48 busy loops and a second build). The page answers
# within PAGE_WAIT; the service within SERVICE_WAIT (a search asks up to five stores one after the
# other, each given 30 s by the program).
PAGE_WAIT = 180
SERVICE_WAIT = 360

# Texts made of words the stand-in embedding model knows; it ranks by shared words.
DOCUMENTS = {
    "cake.txt": "chocolate cake recipe with butter and sugar",
    "report.txt": "quarterly revenue report for the board",
    "hiking.md": "hiking trail along the mountain river",
    "<img src=x onerror=window.__pwned=1>.txt": "garden flower tree house",
}
FILLER_WORDS = "invoice payment amount customer account bank transfer receipt tax total price order".split()
MARKUP_NAME = "<img src=x onerror=window.__pwned=1>.txt"

OPENER = """#!/bin/sh
# Stands in for the desktop's opener: records what it was asked to open.
printf '%s\\n' "$*" >> "$MF_OPENER_LOG"
exit 0
"""


def app_processes(marker):
    """Pids of the processes whose environment holds `marker` (the ones this test started)."""
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            if marker.encode() in (entry / "environ").read_bytes():
                pids.append(int(entry.name))
        except OSError:
            continue
    return pids


class AppTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = Path(tempfile.mkdtemp(prefix="mf-app-"))
        cls.config_home = cls.root / "config"
        cls.data_dir = cls.config_home / IDENTIFIER
        cls.docs = cls.root / "docs"
        cls.bin = cls.root / "bin"
        cls.opener_log = cls.root / "opener.log"
        for d in (cls.config_home, cls.docs, cls.bin, cls.root / "home", cls.root / "cache", cls.root / "data"):
            d.mkdir(parents=True)
        for name, text in DOCUMENTS.items():
            (cls.docs / name).write_text(text + "\n")
        # More files, so that indexing takes a moment and its progress can be seen.
        for i in range(40):
            words = " ".join(FILLER_WORDS[(i + k) % len(FILLER_WORDS)] for k in range(6))
            (cls.docs / f"ledger-{i:02d}.txt").write_text(f"{words} ledger number {i}\n")
        for tool in ("xdg-open", "gio", "nautilus", "nemo", "dolphin", "thunar"):
            (cls.bin / tool).write_text(OPENER)
            (cls.bin / tool).chmod(0o755)

        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        cls.marker = f"MF_E2E_RUN={cls.root}"
        env = dict(os.environ)
        env.update({
            "MF_E2E_RUN": str(cls.root),
            "HOME": str(cls.root / "home"),
            "XDG_CONFIG_HOME": str(cls.config_home),
            "XDG_CACHE_HOME": str(cls.root / "cache"),
            "XDG_DATA_HOME": str(cls.root / "data"),
            "MARROWFIND_RESOURCE_DIR": str(RESOURCES),
            "MF_OPENER_LOG": str(cls.opener_log),
            "PATH": f"{cls.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}",
        })
        env.pop("MARROWFIND_DEV", None)
        caps = {"webkitgtk:browserOptions": {"binary": str(APP.resolve()), "args": ["--automation"]}}
        # All the waits of every test together, well inside the time-out of 1200 s.
        cls.d = Driver(caps, log_path=ARTIFACTS / "webdriver.log", env=env, budget=1050)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.d.close()
        finally:
            for pid in app_processes(cls.marker):
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            time.sleep(0.5)
            for pid in app_processes(cls.marker):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            logs = cls.data_dir / "logs"
            if logs.is_dir():
                shutil.copytree(logs, ARTIFACTS / "logs", dirs_exist_ok=True)
            shutil.rmtree(cls.root, ignore_errors=True)

    def js(self, source, *args):
        return self.d.script(source, *args)

    def snap(self, name):
        self.d.settle()
        self.d.screenshot(ARTIFACTS / name)

    def record(self, selector, key):
        """Starts collecting every text the element at `selector` shows into window[key]."""
        self.js("""const [sel, key] = arguments;
            window[key] = [];
            const note = () => { for (const el of document.querySelectorAll(sel)) {
                const t = el.id + '=' + el.textContent; if (window[key].at(-1) !== t) window[key].push(t); } };
            new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
            note();""", selector, key)

    def search(self, text, pill):
        self.d.click(f"label[for='{pill}']")
        self.d.wait_for("return !document.getElementById('findBtn').disabled", timeout=SERVICE_WAIT, what="Find enabled")
        self.js("const i = document.getElementById('queryInput'); i.value = arguments[0];"
                "i.dispatchEvent(new Event('input'))", text)
        self.js("""window.__gridChanged = false;
            new MutationObserver((m, o) => { window.__gridChanged = true; o.disconnect(); })
                .observe(document.getElementById('resultsGrid'), {childList: true});""")
        self.d.click("#findBtn")
        self.d.wait_for("return window.__gridChanged && !document.getElementById('resultsPanel').hidden",
                        timeout=SERVICE_WAIT, what="search results")

    def cards(self):
        return self.js("""return [...document.querySelectorAll('#resultsGrid .result-card')].map(c => ({
            title: c.querySelector('.result-title').textContent,
            titleHtml: c.querySelector('.result-title').innerHTML,
            path: c.querySelector('.result-path').textContent,
            score: c.querySelector('.score-badge').textContent}))""")

    def test_first_start_setup_index_search_open(self):
        d = self.d
        d.wait_for("return window.marrowfind && document.readyState === 'complete'",
                   timeout=300, what="page start")
        self.assertEqual(self.js("return document.title"), "Marrowfind")

        # First start: the terms come first; the model set-up waits behind them.
        d.wait_for("return document.getElementById('eula-accept-overlay') !== null", timeout=PAGE_WAIT, what="terms dialog")
        self.assertIsNone(self.js("return document.getElementById('model-download-modal')"))
        self.snap("first-start-terms.png")
        d.click("#eula-accept-overlay .btn-primary")
        d.wait_for("return document.getElementById('eula-accept-overlay') === null", timeout=PAGE_WAIT,
                   what="terms accepted")
        settings = json.loads((self.data_dir / "settings.json").read_text())
        self.assertEqual(settings["eulaAcceptedVersion"], "1.0")

        # Model set-up: the archives are unpacked with progress per model.
        d.wait_for("return document.getElementById('model-download-modal') !== null", timeout=PAGE_WAIT, what="model set-up")
        rows = self.js("return [...document.querySelectorAll('#model-download-modal .model-name')].map(e => e.textContent)")
        self.assertEqual(rows, ["Search Model", "Image Model"])
        self.record("#model-download-modal .model-status", "__modelTexts")
        self.snap("model-setup.png")
        d.click("#model-download-modal .model-start")
        d.wait_for("return document.getElementById('model-download-modal') === null", timeout=SERVICE_WAIT, what="models unpacked")
        seen = self.js("return window.__modelTexts")
        self.assertIn("status-embedding=✓", seen)
        self.assertIn("status-vision=✓", seen)
        self.assertTrue((self.data_dir / "models" / "embedding").is_dir())
        self.assertTrue((self.data_dir / "models" / "vision").is_dir())

        # The back end starts: the service loads its model and Find becomes usable.
        d.wait_for("return !document.getElementById('findBtn').disabled", timeout=SERVICE_WAIT, what="service ready")
        d.wait_for("return !document.getElementById('emptyState').hidden", timeout=PAGE_WAIT, what="empty state")

        # A folder is added in the settings and its files are indexed with progress shown.
        self.record("#statusBarLabel", "__statusTexts")
        d.click("#emptyStateAddBtn")
        d.wait_for("return document.querySelector('#settings-overlay .folder-empty') !== null", timeout=PAGE_WAIT,
                   what="settings list")
        # The native folder picker cannot be driven here; it answers with the test's folder. The
        # page's bridge helpers live in a module: importing it again yields the same instance.
        self.js("const folder = arguments[0];"
                "return import('./utils.js').then((m) => { m.MF.pickFolders = async () => [folder]; })", str(self.docs))
        d.click("#settings-overlay .footer-buttons .btn-secondary")
        d.wait_for("return document.querySelectorAll('#settings-overlay .folder-row').length === 1", timeout=PAGE_WAIT)
        self.assertEqual(self.js("return document.querySelector('#settings-overlay .folder-path').textContent"), str(self.docs))
        self.snap("settings-overlay.png")
        d.click("#settings-overlay .footer-buttons .btn-primary")
        d.wait_for("return document.getElementById('settings-overlay') === null", timeout=PAGE_WAIT,
                   what="settings saved")
        d.wait_for("return document.getElementById('emptyState').hidden && !document.querySelector('.search-area').hidden",
                   timeout=PAGE_WAIT)
        total = len(list(self.docs.iterdir()))
        self.wait_indexed(total)
        texts = self.js("return window.__statusTexts")
        self.assertTrue(any(t.startswith("statusBarLabel=Indexing") for t in texts), texts)
        settings = json.loads((self.data_dir / "settings.json").read_text())
        self.assertEqual(settings["monitoredFolders"], [str(self.docs)])
        d.wait_for("return document.getElementById('statusBarLabel').textContent === ''", timeout=SERVICE_WAIT, what="bar idle")
        self.snap("main-view.png")

        # Search: the right card first, with its score, name and path.
        self.search("recipe for a chocolate cake", "filter-documents")
        cards = self.cards()
        self.assertGreaterEqual(len(cards), 2)
        self.assertEqual(cards[0]["title"], "cake.txt")
        self.assertEqual(cards[0]["path"], str(self.docs / "cake.txt"))
        self.assertRegex(cards[0]["score"], r"^\d\.\d{3}$")
        scores = [float(c["score"]) for c in cards]
        self.assertEqual(scores, sorted(scores, reverse=True))
        self.assertGreater(scores[0], scores[1])
        self.snap("results-view.png")

        # A category filter narrows the results: no images were indexed.
        d.click("label[for='filter-images']")
        d.wait_for("return (document.querySelector('.no-results-message') || {}).textContent === 'No images found.'",
                   timeout=SERVICE_WAIT, what="images filter")
        self.assertEqual(self.js("return document.querySelectorAll('#resultsGrid .result-card').length"), 0)

        # Opening a card calls the desktop opener with the file.
        self.search("recipe for a chocolate cake", "filter-documents")
        d.click("#resultsGrid .result-card:nth-child(1)")
        deadline = time.time() + self.d.left(PAGE_WAIT)
        while time.time() < deadline and not (self.opener_log.exists() and self.opener_log.read_text().strip()):
            time.sleep(0.2)
        self.assertIn(str(self.docs / "cake.txt"), self.opener_log.read_text())

        # A file name holding markup shows as text.
        self.search("garden flower tree house", "filter-documents")
        cards = self.cards()
        self.assertEqual(cards[0]["title"], MARKUP_NAME)
        self.assertNotIn("<img", cards[0]["titleHtml"])
        self.assertEqual(self.js("return document.querySelectorAll('#resultsGrid .result-card img:not(.result-thumb)').length"), 0)
        self.assertIsNone(self.js("return window.__pwned || null"))

    def wait_indexed(self, total):
        """Waits until the file database lists every file of the folder as processed."""
        import sqlite3
        db = self.data_dir / "job_log.db"
        deadline = time.time() + self.d.left(2 * SERVICE_WAIT)
        done = -1
        while time.time() < deadline:
            try:
                con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=1)
                try:
                    done = con.execute("SELECT count(*) FROM files WHERE status = 'processed'").fetchone()[0]
                finally:
                    con.close()
            except sqlite3.Error:
                done = -1
            if done >= total:
                return
            time.sleep(0.5)
        self.fail(f"only {done} of {total} files indexed")


if __name__ == "__main__":
    if len(sys.argv) > 3:
        APP, RESOURCES = Path(sys.argv[1]), Path(sys.argv[2])
        ARTIFACTS = Path(sys.argv[3]) / "app"
        del sys.argv[1:4]
    unittest.main(verbosity=2)
