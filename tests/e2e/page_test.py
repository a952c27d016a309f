#!/usr/bin/python3
"""The page in a real WebKitGTK web view (MiniBrowser under WebKitWebDriver), with the desktop
program replaced by the in-page stand-in of fake_bridge.js. Run under an X display:
    xvfb-run -a dbus-run-session -- /usr/bin/python3 page_test.py <artifact dir>
"""

import functools
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import unittest
import urllib.parse
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from webdriver import Driver, minibrowser_capabilities  # noqa: E402

UI_DIR = HERE.parent.parent / "ui"
READABLE_TYPES = HERE.parent.parent / "common" / "readable_types.json"
ARTIFACTS = Path(os.environ.get("MF_ARTIFACT_DIR", tempfile.gettempdir())) / "page"

IMAGE_RESULTS = [
    {"name": "beach.JPEG", "fullPath": "/data/photos/beach.JPEG", "score": 0.5},
    {"name": "<img src=x onerror=\"window.__pwned=1\">.png", "fullPath": "/data/photos/<b>bold</b>.png", "score": 0.82},
    {"name": "clip @ 12:34:56.789.png", "fullPath": "/data/photos/clip @ 12:34:56.789.png", "score": 0.39},
    {"name": "nothing.png", "fullPath": "/data/photos/nothing.png"},
]
DOC_RESULTS = [
    {"name": "report.PDF", "fullPath": "/data/docs/report.PDF", "score": 0.7},
    {"name": "budget.xlsx", "fullPath": "/data/docs/budget.xlsx", "score": 0.69999},
    {"name": "notes.txt", "fullPath": "/data/docs/notes.txt", "score": 0.4},
]


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Path(tempfile.mkdtemp(prefix="mf-page-"))
        for f in UI_DIR.iterdir():
            shutil.copy(f, cls.site / f.name)
        shutil.copy(HERE / "fake_bridge.js", cls.site / "fake_bridge.js")
        # The program hands the page the service's table of readable types as this module.
        (cls.site / "readable-types.js").write_text("export default " + READABLE_TYPES.read_text() + ";\n")
        index = (cls.site / "index.html").read_text()
        index = index.replace('<script type="module"', '<script src="fake_bridge.js"></script>\n  <script type="module"', 1)
        (cls.site / "index.html").write_text(index)
        # The page's scripts are modules, which a web view loads only over a real origin, not from
        # file: URLs; a local server hands out the folder.
        handler = functools.partial(QuietHandler, directory=str(cls.site))
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        cls.server_thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.server_thread.start()
        cls.origin = f"http://127.0.0.1:{cls.server.server_address[1]}"
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        # All the waits of every test together, well inside the time-out of 1200 s: on a busy machine the
        # page loads alone can take minutes.
        cls.d = Driver(minibrowser_capabilities(), log_path=ARTIFACTS / "webdriver.log", budget=1050)
        cls.d.set_window_rect(1100, 760)
        cls.loads = 0

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        cls.server.shutdown()
        cls.server.server_close()
        cls.server_thread.join()
        shutil.rmtree(cls.site, ignore_errors=True)

    def load(self, **scenario):
        type(self).loads += 1
        scenario.setdefault("folders", ["/data/photos"])
        url = self.origin + f"/index.html?n={type(self).loads}#" + urllib.parse.quote(json.dumps(scenario))
        self.d.get(url)
        self.d.wait_for("return window.__fake && document.readyState === 'complete'",
                        what="page start")
        # Let the start-up turn (settings sync, status subscription) finish.
        self.d.wait_for("return (window.__fake.listeners['server:status'] || []).length > 0", what="status subscription")

    def snap(self, name):
        self.d.settle()
        self.d.screenshot(ARTIFACTS / name)

    def js(self, source, *args):
        return self.d.script(source, *args)

    def calls(self, name):
        return self.js("return window.__fake.callsOf(arguments[0])", name)

    def after_marker(self, source, *args):
        """Runs `source` once a marker call made now has been answered by the stand-in. Its answer
        comes after every call the page's earlier work has started and every reply the stand-in had
        in hand, so whatever the page was to do by then, it has done."""
        return self.js("return window.marrowfind.invoke('get_build_info').then(() => (() => {" + source + "})())",
                       *args)

    def emit(self, name, payload):
        self.js("window.__fake.emit(arguments[0], arguments[1])", name, payload)

    def emit_timed(self, name, payload):
        """Emits the event and returns the page's clock (ms) at that moment."""
        return self.js("const t = performance.now(); window.__fake.emit(arguments[0], arguments[1]); return t", name, payload)

    def watch_button(self):
        """Logs [time, disabled, label, bar text] in window.__buttonLog at every change of the Find
        button or the status bar label, on the page's clock."""
        self.js("""window.__buttonLog = [];
            if (window.__buttonObserver) window.__buttonObserver.disconnect();
            const note = () => window.__buttonLog.push([performance.now(), document.getElementById('findBtn').disabled,
                document.getElementById('findBtnLabel').textContent, document.getElementById('statusBarLabel').textContent]);
            window.__buttonObserver = new MutationObserver(note);
            for (const id of ['findBtn', 'findBtnLabel', 'statusBarLabel'])
                window.__buttonObserver.observe(document.getElementById(id), {attributes: true, childList: true, characterData: true, subtree: true});""")

    def search(self, text):
        self.d.wait_for("return !document.getElementById('findBtn').disabled", what="Find enabled")
        self.js("const i = document.getElementById('queryInput'); i.value = arguments[0];"
                "i.dispatchEvent(new Event('input'))", text)
        before = len(self.calls("search_embeddings"))
        self.d.click("#findBtn")
        self.d.wait_for("return window.__fake.callsOf('search_embeddings').length > arguments[0] &&"
                        " document.getElementById('findBtnLabel').textContent === 'Find'", before, what="search end")

    def cards(self):
        return self.js("""return [...document.querySelectorAll('#resultsGrid .result-card')].map(c => ({
            classes: [...c.children].map(x => x.className),
            title: c.querySelector('.result-title').textContent,
            titleHtml: c.querySelector('.result-title').innerHTML,
            path: c.querySelector('.result-path').textContent,
            tooltip: c.title,
            score: c.querySelector('.score-badge').textContent,
            scoreClass: c.querySelector('.score-badge').className,
            meta: (c.querySelector('.result-meta') || {}).textContent || null,
            thumbTag: (c.querySelector('.result-thumb') || {}).tagName || null,
            thumbSrc: (c.querySelector('img.result-thumb') || {}).src || null}))""")

    # ---- main view ----

    def test_start_state_and_first_idle_enables_find(self):
        self.load(serverStatus={"state": "model_loading"})
        self.assertEqual(self.js("return document.title"), "Marrowfind")
        self.assertEqual(self.js("return document.getElementById('findBtnLabel').textContent"), "Loading")
        self.assertTrue(self.js("return document.getElementById('findBtn').disabled"))
        self.assertTrue(self.js("return document.body.classList.contains('platform-linux')"))
        self.assertTrue(self.js("return getComputedStyle(document.querySelector('.titlebar-window-controls')).display === 'none'"))
        self.assertEqual(self.js("return document.activeElement.id"), "queryInput")
        # The first status received (here from get_server_status) applies at once: not idle yet.
        self.d.wait_for("return document.getElementById('statusBarLabel').textContent === 'Loading model…'")
        # idle after model_loading keeps the bar text for 2 s, then enables Find (times taken in the page).
        self.watch_button()
        t0 = self.emit_timed("server:status", {"state": "idle"})
        self.d.wait_for("return !document.getElementById('findBtn').disabled && "
                        "document.getElementById('findBtnLabel').textContent === 'Find' && "
                        "document.getElementById('statusBarLabel').textContent === ''", timeout=60)
        log = self.js("return window.__buttonLog")
        enabled_at = next(t for t, disabled, label, bar in log if not disabled)
        cleared_at = next(t for t, disabled, label, bar in log if bar == "")
        self.assertGreaterEqual(enabled_at - t0, 1900)
        self.assertGreaterEqual(cleared_at - t0, 1900)
        self.snap("main-view.png")

    def test_status_debounce_and_progress_label(self):
        self.load()
        self.d.wait_for("return !document.getElementById('findBtn').disabled", what="first idle enables Find")
        # searching then idle within 500 ms never disables the button.
        self.watch_button()
        # The page's timers run in the order they fall due: once a 2 s timer started after the two
        # events has run, so has every status timer (500 ms, 1 s, 2 s) the events started.
        self.js("window.__fake.emit('server:status', {state: 'searching'}); window.__fake.emit('server:status', {state: 'idle'});"
                "window.__statusSettled = false; setTimeout(() => { window.__statusSettled = true; }, 2000)")
        self.d.wait_for("return window.__statusSettled", timeout=60, what="the status timers")
        self.assertEqual([e for e in self.js("return window.__buttonLog") if e[1]], [])
        # searching held: disabled after 500 ms; idle again: enabled 1000 ms later.
        t0 = self.emit_timed("server:status", {"state": "searching"})
        self.d.wait_for("return document.getElementById('findBtn').classList.contains('status-searching')", timeout=60)
        disabled_at = next(t for t, disabled, label, bar in self.js("return window.__buttonLog") if disabled)
        self.assertGreaterEqual(disabled_at - t0, 450)
        self.assertEqual(self.js("return document.getElementById('statusBarLabel').textContent"), "Searching…")
        t1 = self.emit_timed("server:status", {"state": "idle"})
        self.d.wait_for("return !document.getElementById('findBtn').disabled", timeout=60)
        enabled_at = [t for t, disabled, label, bar in self.js("return window.__buttonLog") if not disabled][-1]
        self.assertGreaterEqual(enabled_at - t1, 950)

        self.emit("indexing:progress", {"total": 10, "queued": 4, "in_flight": 1, "in_flight_files": ["/x/a/b.txt"],
                                        "done": 3, "failed": 1, "skipped": 1})
        self.assertEqual(self.js("return document.getElementById('statusBarLabel').textContent"), "Indexing: 5/10 · b.txt")
        self.assertTrue(self.js("return document.getElementById('statusBar').classList.contains('active')"))
        # Read in the same script as the event, before the ticker can move on.
        label = self.js("window.__fake.emit(arguments[0], arguments[1]); "
                        "return document.getElementById('statusBarLabel').textContent",
                        "indexing:progress", {"total": 10, "queued": 0, "in_flight": 2,
                                              "in_flight_files": ["C:\\d\\one.pdf", "/d/two.pdf"], "done": 8, "failed": 0})
        self.assertEqual(label, "Indexing: 8/10 · one.pdf")
        self.d.wait_for("return document.getElementById('statusBarLabel').textContent === 'Indexing: 8/10 · two.pdf'",
                        timeout=60, what="ticker")

    def test_a_full_disk_is_named_while_files_wait(self):
        self.load()
        self.d.wait_for("return !document.getElementById('findBtn').disabled", what="first idle enables Find")
        label = "return document.getElementById('statusBarLabel').textContent"
        self.emit("indexing:progress", {"total": 10, "queued": 0, "in_flight": 0, "in_flight_files": [],
                                        "done": 3, "failed": 7, "skipped": 0, "waiting": 7, "paused": "disk_full"})
        self.assertEqual(self.js(label), "Indexing paused: the data disk is full (7 files waiting)")
        self.assertTrue(self.js("return document.getElementById('statusBar').classList.contains('active')"))
        # An idle service does not clear the reason while files wait: its bar timer (800 ms) has run
        # once a 2 s timer started after it has.
        self.js("window.__fake.emit('server:status', {state: 'indexing'}); window.__fake.emit('server:status', {state: 'idle'});"
                "window.__statusSettled = false; setTimeout(() => { window.__statusSettled = true; }, 2000)")
        self.d.wait_for("return window.__statusSettled", timeout=60, what="the status timers")
        self.assertEqual(self.js(label), "Indexing paused: the data disk is full (7 files waiting)")
        self.emit("indexing:progress", {"total": 10, "queued": 0, "in_flight": 1, "in_flight_files": ["/d/one.txt"],
                                        "done": 3, "failed": 7, "skipped": 0, "waiting": 1, "paused": "disk_full"})
        self.assertEqual(self.js(label), "Indexing paused: the data disk is full (1 file waiting)")
        # Writes succeed again: the reason goes.
        self.emit("indexing:progress", {"total": 0, "queued": 0, "in_flight": 0, "in_flight_files": [],
                                        "done": 0, "failed": 0, "skipped": 0, "waiting": 0, "paused": None})
        self.assertEqual(self.js(label), "")

    def test_a_file_in_flight_keeps_the_bar_and_a_file_gone_leaves_it(self):
        self.load()
        self.d.wait_for("return !document.getElementById('findBtn').disabled", what="first idle enables Find")
        label = "return document.getElementById('statusBarLabel').textContent"
        # A file whose request timed out waits for the service's late reply: still in flight.
        self.emit("indexing:progress", {"total": 1, "queued": 0, "in_flight": 1, "in_flight_files": ["/d/slow.txt"],
                                        "done": 0, "failed": 1, "skipped": 0, "waiting": 1, "paused": None})
        self.assertEqual(self.js(label), "Indexing: 1/1 · slow.txt")
        # The service goes idle meanwhile (other files were done): the bar keeps the file, once the
        # bar timer (800 ms) has run, which it has when a 2 s timer started after it has.
        self.js("window.__fake.emit('server:status', {state: 'indexing'}); window.__fake.emit('server:status', {state: 'idle'});"
                "window.__statusSettled = false; setTimeout(() => { window.__statusSettled = true; }, 2000)")
        self.d.wait_for("return window.__statusSettled", timeout=60, what="the status timers")
        self.assertEqual(self.js(label), "Indexing: 1/1 · slow.txt")
        self.assertTrue(self.js("return document.getElementById('statusBar').classList.contains('active')"))
        # The file was deleted and nothing is in flight: the bar no longer names it.
        self.emit("indexing:progress", {"total": 0, "queued": 0, "in_flight": 0, "in_flight_files": [],
                                        "done": 0, "failed": 0, "skipped": 0, "waiting": 0, "paused": None})
        self.assertEqual(self.js(label), "")
        self.assertFalse(self.js("return document.getElementById('statusBar').classList.contains('active')"))

    def settle_status(self, longest=1000):
        """Waits until every status timer the events so far started has run: the page's timers run
        in the order they fall due, and none of those is longer than `longest` ms."""
        self.js("window.__statusSettled = false; setTimeout(() => { window.__statusSettled = true; }, arguments[0])",
                longest + 100)
        self.d.wait_for("return window.__statusSettled", timeout=60, what="the status timers")

    def shown_status(self):
        return self.js("""const find = document.getElementById('findBtn');
            return {find: document.getElementById('findBtnLabel').textContent, disabled: find.disabled,
                bar: document.getElementById('statusBarLabel').textContent,
                active: document.getElementById('statusBar').classList.contains('active'),
                spinner: !document.getElementById('statusBarSpinner').hidden}""")

    def test_a_late_reply_leaves_the_bar_idle_and_find_enabled(self):
        # One file's reply comes long after the service's `idle` line for it, while the other files
        # go through: first seconds later, within the time limit, then after its time-out, when the
        # file waits for the late reply (counted failed and waiting). The page hears it in the order
        # the program sends it: when the held file is the first request, the page starts while it is
        # held, after the service went idle, and the program's answer to get_server_status is the
        # pipeline's `indexing`; when it is a later one, the page has listened since the model loaded.
        def progress(**fields):
            return dict({"total": 0, "queued": 0, "in_flight": 0, "in_flight_files": [], "done": 0,
                         "failed": 0, "skipped": 0, "waiting": 0, "paused": None}, **fields)

        busy = {"find": "Find", "disabled": False, "active": True, "spinner": True}
        idle = {"find": "Find", "disabled": False, "bar": "", "active": False, "spinner": False}
        for held in ("first", "tenth"):
            with self.subTest(held=held):
                if held == "first":
                    path, total = "/docs/ledger-00.txt", 5
                    self.load(serverStatus={"state": "indexing", "total": 5, "done": 4, "failed": 0,
                                            "current_file": path})
                    self.d.wait_for("return window.__fake.replies.includes('get_server_status')")
                else:
                    path, total = "/docs/ledger-09.txt", 20
                    self.load(serverStatus={"state": "model_loading"})
                    self.d.wait_for("return window.__fake.replies.includes('get_server_status')")
                    # The model loads and the files go in: Find leaves "Loading" with the model.
                    self.emit("server:status", {"state": "idle"})
                    self.emit("server:status", {"state": "indexing"})
                    self.emit("indexing:progress", progress(total=20, queued=10, in_flight=4, done=6,
                                                            in_flight_files=[path, "/docs/a.txt", "/docs/b.txt", "/docs/c.txt"]))
                    self.settle_status()
                    self.assertEqual({k: v for k, v in self.shown_status().items() if k in ("find", "disabled")},
                                     {"find": "Find", "disabled": False})
                    # The other files are done: the service is idle.
                    self.emit("server:status", {"state": "idle"})
                name = path.rsplit("/", 1)[1]
                # Waiting for the reply: the bar names the file, Find can search.
                self.emit("indexing:progress", progress(total=total, in_flight=1, in_flight_files=[path], done=total - 1))
                self.settle_status()
                self.assertEqual(self.shown_status(), dict(busy, bar=f"Indexing: {total - 1}/{total} · {name}"))
                # Timed out: it waits for the late reply, and the page the same way.
                self.emit("indexing:progress", progress(total=total, in_flight=1, in_flight_files=[path], done=total - 1,
                                                        failed=1, waiting=1))
                self.settle_status()
                self.assertEqual(self.shown_status(), dict(busy, bar=f"Indexing: {total}/{total} · {name}"))
                # The reply is recorded: nothing is in flight, the first idle snapshot says so.
                self.emit("indexing:progress", progress())
                self.settle_status()
                self.assertEqual(self.shown_status(), idle)
        self.snap("late-reply-idle.png")

    def test_search_cards_scores_and_markup_as_text(self):
        self.load(results={"images": IMAGE_RESULTS, "documents": DOC_RESULTS})
        self.d.wait_for("return !document.getElementById('findBtn').disabled")
        # A blank box does nothing.
        self.js("document.getElementById('queryInput').value = '   '")
        self.d.click("#findBtn")
        self.assertEqual(self.after_marker("return window.__fake.callsOf('search_embeddings_fast')"), [])

        self.search("  beach holiday ")
        self.assertEqual(self.calls("search_embeddings_fast"),
                         [{"query": "beach holiday", "topK": 20, "fileFilter": "images"}])
        self.assertEqual(self.calls("search_embeddings"),
                         [{"query": "beach holiday", "topK": 20, "fileFilter": "images"}])
        self.d.wait_for("return !document.getElementById('resultsPanel').hidden", what="panel reveal")
        cards = self.cards()
        self.assertEqual([c["score"] for c in cards], ["0.820", "0.500", "0.390", "0.000"])
        self.assertEqual([c["scoreClass"].split()[1] for c in cards], ["score-high", "score-mid", "score-low", "score-low"])
        first = cards[0]
        self.assertEqual(first["title"], '<img src=x onerror="window.__pwned=1">.png')
        self.assertNotIn("<img", first["titleHtml"])
        self.assertEqual(first["path"], "/data/photos/<b>bold</b>.png")
        self.assertEqual(first["tooltip"], "/data/photos/<b>bold</b>.png")
        self.assertEqual(self.js("return document.querySelectorAll('#resultsGrid .result-title img, #resultsGrid .result-path b').length"), 0)
        self.assertIsNone(self.js("return window.__pwned || null"))
        self.assertEqual(first["classes"], ["result-thumb", "score-badge score-high", "result-title", "result-path"])
        self.assertEqual(cards[2]["meta"], "time 12:34:56.789")
        self.assertEqual(cards[2]["classes"][:2], ["result-thumb", "result-meta"])
        # The asset URL cannot load here: the fallback asks for a data URL once.
        self.d.wait_for("return window.__fake.callsOf('read_file_as_data_url').length >= 4", what="thumbnail fallback")
        self.assertIn({"path": "/data/photos/<b>bold</b>.png"}, self.calls("read_file_as_data_url"))
        self.d.wait_for("return document.querySelector('#resultsGrid img.result-thumb').src.startsWith('data:image/png')")
        self.snap("results-view.png")

        # A pill change with results shown searches again in the new category.
        self.d.click("label[for='filter-documents']")
        self.d.wait_for("return window.__fake.callsOf('search_embeddings').length === 2 &&"
                        " document.getElementById('findBtnLabel').textContent === 'Find'")
        self.assertEqual(self.calls("search_embeddings")[1]["fileFilter"], "documents")
        cards = self.cards()
        self.assertEqual([c["scoreClass"].split()[1] for c in cards], ["score-high", "score-mid", "score-mid"])
        self.assertEqual([c["thumbTag"] for c in cards], ["DIV", None, "DIV"])
        self.assertEqual(cards[1]["score"], "0.700")

        # Zero results: the message names the pill.
        self.d.click("label[for='filter-spreadsheets']")
        self.d.wait_for("return (document.querySelector('.no-results-message') || {}).textContent === 'No spreadsheets found.'")
        self.assertEqual(self.calls("search_embeddings")[-1]["fileFilter"], "spreadsheet")

        # Closing the results: a pill change no longer searches.
        self.d.click("#closeResultsBtn")
        self.assertTrue(self.js("return document.getElementById('resultsPanel').hidden"))
        self.assertFalse(self.js("return document.querySelector('.content').classList.contains('has-results')"))
        n = len(self.calls("search_embeddings"))
        self.d.click("label[for='filter-images']")
        self.assertEqual(self.after_marker("return window.__fake.callsOf('search_embeddings').length"), n)

    def test_open_and_context_menu(self):
        self.load(results={"documents": DOC_RESULTS})
        self.d.click("label[for='filter-documents']")
        self.search("quarterly report")
        self.d.wait_for("return !document.getElementById('resultsPanel').hidden")
        self.d.click("#resultsGrid .result-card:nth-child(1)")
        self.d.wait_for("return window.__fake.callsOf('open_path_default').length === 1")
        self.assertEqual(self.calls("find_document_chunk"),
                         [{"document_path": "/data/docs/report.PDF", "query": "quarterly report"}])
        self.assertEqual(self.calls("open_path_default"), [{"path": "/data/docs/report.PDF"}])
        self.d.click("#resultsGrid .result-card:nth-child(2)")
        self.d.wait_for("return window.__fake.callsOf('open_path_default').length === 2")
        self.assertEqual(len(self.calls("find_document_chunk")), 1)  # a spreadsheet is no document path

        # Right click at the viewport's bottom right corner: the menu stays 8 px inside.
        rect = self.js("""const card = document.querySelector('#resultsGrid .result-card');
            card.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,
                clientX: innerWidth - 1, clientY: innerHeight - 1}));
            const r = document.getElementById('contextMenu').getBoundingClientRect();
            return {right: innerWidth - r.right, bottom: innerHeight - r.bottom, hidden: document.getElementById('contextMenu').hidden}""")
        self.assertFalse(rect["hidden"])
        self.assertAlmostEqual(rect["right"], 8, delta=0.5)
        self.assertAlmostEqual(rect["bottom"], 8, delta=0.5)
        self.d.click("#contextMenu .context-menu-item")
        self.d.wait_for("return window.__fake.callsOf('show_in_folder').length === 1")
        self.assertEqual(self.calls("show_in_folder"), [{"path": "/data/docs/report.PDF"}])
        self.assertTrue(self.js("return document.getElementById('contextMenu').hidden"))

    # ---- empty state and settings ----

    def test_empty_state(self):
        self.load(folders=[])
        self.d.wait_for("return !document.getElementById('emptyState').hidden")
        self.assertTrue(self.js("return document.querySelector('.search-area').hidden"))
        self.snap("empty-state.png")
        self.d.click("#emptyStateSupportedTypesBtn")
        rows = self.js("return [...document.querySelectorAll('#supported-types-overlay .types-label')].map(e => e.textContent)")
        self.assertEqual(rows, ["Documents", "Images", "Spreadsheets", "Presentations"])
        # The types the service reads, from its table; none it refuses (SVG, ICO, HEIC, HEIF).
        shown = self.js("return [...document.querySelectorAll('#supported-types-overlay .types-exts')].map(e => e.textContent)")
        self.assertEqual(shown, ["PDF, DOCX, DOC, TXT, RTF, ODT, MD, HTML", "JPG, PNG, GIF, BMP, WebP, TIFF",
                                 "XLSX, XLS, XLSM, XLSB, ODS, CSV, TSV", "PPTX, PPT, ODP, KEY"])
        table = json.loads(READABLE_TYPES.read_text())["categories"]
        self.assertEqual(shown, [", ".join(t["name"] for t in c["types"]) for c in table])
        self.snap("supported-types.png")
        self.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
        self.assertIsNone(self.js("return document.getElementById('supported-types-overlay')"))

    def test_migration_of_cached_folders(self):
        # First page life stores two folders locally; the settings file then holds none.
        self.load(folders=["/m/a", "/m/b"])
        self.d.wait_for("return localStorage.getItem('monitoredFolders') === JSON.stringify(['/m/a', '/m/b'])")
        self.load(folders=[], keepStorage=True)
        self.d.wait_for("return window.__fake.callsOf('set_monitored_folders').length === 1")
        self.assertEqual(self.calls("set_monitored_folders"), [{"folders": ["/m/a", "/m/b"]}])
        self.d.wait_for("return window.__fake.replies.includes('set_monitored_folders')", what="folders saved")
        self.assertEqual(self.after_marker("return window.__fake.callsOf('scan_directory')"), [])
        self.assertTrue(self.js("return document.getElementById('emptyState').hidden"))

    def test_settings_add_validate_save_and_scan(self):
        self.load(folders=["/data/photos", "/data/old"], saveDelayMs=300)
        self.d.click("#settingsBtn")
        self.d.wait_for("return document.querySelectorAll('#settings-overlay .folder-row').length === 2")
        self.js("window.__fake.nextPick = ['/data/new', '/data/photos', '/data/<i>odd</i>']")
        self.d.click("#settings-overlay .footer-buttons .btn-secondary")
        self.d.wait_for("return document.querySelectorAll('#settings-overlay .folder-row').length === 4")
        paths = self.js("return [...document.querySelectorAll('#settings-overlay .folder-path')].map(e => e.textContent)")
        self.assertEqual(paths, ["/data/photos", "/data/old", "/data/new", "/data/<i>odd</i>"])
        self.assertEqual(self.js("return document.querySelectorAll('#settings-overlay .folder-path i').length"), 0)
        self.snap("settings-overlay.png")

        # A nested folder: the message is shown and the overlay stays with its list.
        self.js("window.__fake.nextPick = ['/data/photos/summer']")
        self.d.click("#settings-overlay .footer-buttons .btn-secondary")
        self.d.wait_for("return document.querySelectorAll('#settings-overlay .folder-row').length === 5")
        self.d.click("#settings-overlay .footer-buttons .btn-primary")
        self.d.wait_for("return window.__fake.messages.length === 1")
        self.assertIn("nested", self.js("return window.__fake.messages[0]"))
        self.assertIsNotNone(self.js("return document.getElementById('settings-overlay')"))
        self.assertEqual(self.calls("set_monitored_folders"), [])

        # Remove the nested and the old folder, then save: only the added folders are scanned.
        self.js("""for (const row of [...document.querySelectorAll('#settings-overlay .folder-row')]) {
                     const p = row.querySelector('.folder-path').textContent;
                     if (p === '/data/photos/summer' || p === '/data/old') row.querySelector('.folder-remove').click(); }""")
        self.d.click("#settings-overlay .footer-buttons .btn-primary")
        self.d.wait_for("return document.getElementById('settings-overlay') === null")
        self.d.wait_for("return window.__fake.callsOf('scan_directory').length === 2", timeout=60)
        self.assertEqual(self.calls("set_monitored_folders"), [{"folders": ["/data/photos", "/data/new", "/data/<i>odd</i>"]}])
        self.assertEqual(self.calls("scan_directory"), [{"dirPath": "/data/new"}, {"dirPath": "/data/<i>odd</i>"}])
        self.assertEqual(json.loads(self.js("return localStorage.getItem('monitoredFolders')")),
                         ["/data/photos", "/data/new", "/data/<i>odd</i>"])

    def test_second_save_waits_and_rejection_returns_to_saved_list(self):
        self.load(folders=["/s/a"], saveDelayMs=400, setFoldersRejects=[None, "Failed to save settings: read-only file system (os error 30)"])
        # Save 1: empties the list (slow); save 2 starts before it ends and is rejected.
        self.d.click("#settingsBtn")
        self.d.wait_for("return document.querySelectorAll('#settings-overlay .folder-row').length === 1")
        self.d.click("#settings-overlay .folder-remove")
        self.d.click("#settings-overlay .footer-buttons .btn-primary")
        self.d.wait_for("return document.getElementById('settings-overlay') === null")
        self.assertFalse(self.js("return document.getElementById('emptyState').hidden"))
        self.js("window.__fake.nextPick = ['/s/b']")
        self.d.click("#emptyStateAddBtn")
        self.d.wait_for("return document.querySelector('#settings-overlay .folder-empty') !== null", what="list after first save")
        self.d.click("#settings-overlay .footer-buttons .btn-secondary")
        self.d.wait_for("return document.querySelectorAll('#settings-overlay .folder-row').length === 1")
        self.d.click("#settings-overlay .footer-buttons .btn-primary")
        self.d.wait_for("return window.__fake.messages.length === 1", timeout=60)
        self.assertEqual(self.js("return window.__fake.messages[0]"), "Failed to save settings: read-only file system (os error 30)")
        self.assertEqual(self.js("return window.__fake.saveMaxInFlight"), 1)
        self.assertEqual(self.calls("set_monitored_folders"), [{"folders": []}, {"folders": ["/s/b"]}])
        # Back to the list the settings file holds: none, so the empty state shows; nothing scanned.
        self.assertEqual(json.loads(self.js("return localStorage.getItem('monitoredFolders')")), [])
        self.assertFalse(self.js("return document.getElementById('emptyState').hidden"))
        self.assertEqual(self.calls("scan_directory"), [])

    # ---- terms, models, about ----

    def test_terms_then_model_setup(self):
        # The terms reply comes after the model check's: the set-up still waits behind the terms.
        self.load(eulaAccepted=False, eulaVersion="0.9", missing=["vision", "embedding"], acceptEulaRejects=1,
                  tesseract=False, eulaDelayMs=400)
        self.d.wait_for("return document.getElementById('eula-accept-overlay') !== null")
        self.d.wait_for("return window.__fake.replies.includes('check_models_status')", what="model check answered")
        self.assertIsNone(self.after_marker("return document.getElementById('model-download-modal')"),
                          "set-up waits behind the terms")
        self.snap("terms.png")
        # Full terms open above the dialog and close back to it.
        self.d.click("#eula-accept-overlay .link-btn")
        heads = self.js("return [...document.querySelectorAll('#eula-overlay h3')].map(h => h.textContent)")
        self.assertEqual(len(heads), 5)
        self.assertEqual(heads[0], "1. Beta Software Disclaimer")
        self.d.click("#eula-overlay .icon-close")
        self.assertIsNotNone(self.js("return document.getElementById('eula-accept-overlay')"))
        # A failed accept keeps the dialog and shows the text.
        self.d.click("#eula-accept-overlay .btn-primary")
        self.d.wait_for("return !document.querySelector('#eula-accept-overlay .accept-error').hidden")
        self.assertEqual(self.js("return document.querySelector('#eula-accept-overlay .accept-error').textContent"),
                         "Failed to save settings: disk full (os error 28)")
        self.d.click("#eula-accept-overlay .btn-primary")
        self.d.wait_for("return document.getElementById('eula-accept-overlay') === null")
        self.assertEqual(self.calls("accept_eula"), [{"version": "1.0"}, {"version": "1.0"}])

        self.d.wait_for("return document.getElementById('model-download-modal') !== null")
        rows = self.js("return [...document.querySelectorAll('#model-download-modal .model-row')].map(r => [r.children[0].textContent, r.children[1].id, r.children[1].textContent])")
        self.assertEqual(rows, [["Search Model", "status-embedding", "Pending"], ["Image Model", "status-vision", "Pending"]])
        self.d.wait_for("return document.querySelector('#model-download-modal .model-ocr') !== null", what="OCR notice")
        self.assertTrue(self.js("return document.querySelector('.app').inert"))
        self.snap("model-setup.png")
        self.d.click("#model-download-modal .model-start")
        self.d.wait_for("return window.__fake.callsOf('extract_all_models').length === 1")
        self.assertEqual(self.js("return document.querySelector('#model-download-modal .model-start').textContent"), "Setting up…")
        self.emit("model-extract-progress", {"model_type": "embedding", "status": "extracting", "message": None})
        self.emit("model-extract-progress", {"model_type": "other", "status": "done", "message": None})
        self.emit("model-extract-progress", {"model_type": "vision", "status": "done", "message": None})
        self.assertEqual(self.js("return [document.getElementById('status-embedding').textContent, document.getElementById('status-vision').textContent]"),
                         ["Extracting…", "✓"])
        self.emit("model-extract-complete", None)
        self.d.wait_for("return window.__fake.callsOf('initialize_backend').length === 1")
        self.assertIsNone(self.js("return document.getElementById('model-download-modal')"))
        self.assertFalse(self.js("return document.querySelector('.app').inert"))

    def test_terms_accepted_shows_nothing_and_failed_setup_start(self):
        self.load(missing=["embedding"], extractReject="No model archives found")
        self.d.wait_for("return document.getElementById('model-download-modal') !== null")
        self.assertIsNone(self.js("return document.getElementById('eula-accept-overlay')"))
        self.d.click("#model-download-modal .model-start")
        self.d.wait_for("return document.querySelector('#model-download-modal .model-start').textContent === 'Failed — Restart App'")
        self.assertTrue(self.js("return document.querySelector('#model-download-modal .model-start').disabled"))
        # A second models-missing event opens no second modal.
        self.emit("models-missing", {"missing": ["embedding"]})
        self.assertEqual(self.js("return document.querySelectorAll('#model-download-modal').length"), 1)

    def test_about_licences_and_feedback(self):
        self.load(licenses="libfoo <script>alert(1)</script>\nMIT")
        self.d.click("#aboutBtn")
        self.d.wait_for("return (document.querySelector('#about-overlay .about-version') || {}).textContent === 'v0.1.0-beta.1'")
        self.snap("about.png")
        self.d.click("#about-overlay .about-link:nth-child(3)")
        self.d.wait_for("return (document.querySelector('#licenses-overlay pre') || {}).textContent === 'libfoo <script>alert(1)</script>\\nMIT'")
        self.assertEqual(self.js("return document.querySelectorAll('#licenses-overlay pre script').length"), 0)
        self.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
        self.assertIsNone(self.js("return document.getElementById('licenses-overlay')"))
        self.assertIsNotNone(self.js("return document.getElementById('about-overlay')"))
        self.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
        self.assertIsNone(self.js("return document.getElementById('about-overlay')"))
        self.d.click("#feedbackBtn")
        self.d.wait_for("return window.__fake.callsOf('open_url').length === 1")
        url = self.calls("open_url")[0]["url"]
        self.assertTrue(url.endswith("/feedback?version=0.1.0-beta.1&commit=abc123&os=Linux+6.1"), url)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        os.environ["MF_ARTIFACT_DIR"] = sys.argv.pop(1)
        ARTIFACTS = Path(os.environ["MF_ARTIFACT_DIR"]) / "page"
    unittest.main(verbosity=2)
