#!/usr/bin/env python3
"""The layer checker on small trees, one per way an include can run against the table."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check_layers.py"
TABLE = ["app", "ui", "web update plugins", "outputs exchange", "store", "support"]
QUOTE = "```\n" + "\n".join(TABLE) + "\n```\n"

# name: (files written on top of a clean tree, what the checker must say; None: it passes)
CASES = {
    "downward and own folder": ({"src/talvo/store/a.cpp": '#include "talvo/store/a.h"\n#include "talvo/support/s.h"\n'
                                 '#include "a.h"\n#include <vector>\n'}, None),
    "upward": ({"src/talvo/store/a.cpp": '#include "talvo/ui/w.h"\n'},
               "src/talvo/store/a.cpp:1: store includes talvo/ui/w.h of ui, which is not below it"),
    "peer": ({"src/talvo/outputs/o.cpp": '#include "talvo/exchange/e.h"\n'},
             "outputs includes talvo/exchange/e.h of exchange"),
    "relative upward": ({"src/talvo/store/a.cpp": '\n#include "../ui/w.h"\n'},
                        "src/talvo/store/a.cpp:2: store includes ../ui/w.h of ui"),
    "relative downward": ({"src/talvo/ui/w.cpp": '#include "../store/a.h"\n'}, None),
    "relative out of src": ({"src/talvo/store/a.cpp": '#include "../../../tests/t.h"\n'}, "reaches outside src/"),
    "store's own header in store": ({"src/talvo/store/a.cpp": '#include "talvo/store/connection.h"\n'}, None),
    "store's own header above": ({"src/talvo/ui/w.cpp": '#include "talvo/store/db.h"\n'
                                                        '#include "talvo/store/connection.h"\n'},
                                 "src/talvo/ui/w.cpp:2: ui includes talvo/store/connection.h, which only store includes"),
    "store's own header, relative": ({"src/talvo/outputs/o.cpp": '#include "../store/connection.h"\n'},
                                     "outputs includes ../store/connection.h, which only store includes"),
    "store's own header in a program": ({"src/standin/s.cpp": '#include "talvo/store/connection.h"\n'},
                                        "standin includes talvo/store/connection.h, which only store includes"),
    "unknown folder": ({"src/talvo/gui/g.cpp": '#include "talvo/store/a.h"\n',
                        "src/talvo/gui/g.h": "#pragma once\n"},
                       "src/talvo/gui is a folder that src/talvo/layers.txt does not name"),
    "unknown layer included": ({"src/talvo/store/a.cpp": '#include "talvo/gui/g.h"\n'},
                               "names gui, which is no layer of src/talvo/layers.txt"),
    "file outside the folders": ({"src/talvo/loose.cpp": ""}, "src/talvo/loose.cpp: lies outside the layer folders"),
    "main may include every layer": ({"src/main.cpp": '#include "talvo/app/c.h"\n#include <QApplication>\n'}, None),
    "stand-in above web": ({"src/standin/s.cpp": '#include "talvo/ui/w.h"\n'},
                           "src/standin/s.cpp:1: standin includes talvo/ui/w.h of ui"),
    "stand-in on web": ({"src/standin/s.cpp": '#include "talvo/web/i.h"\n#include "standin/s.h"\n'}, None),
    "a layer includes a program": ({"src/talvo/app/c.cpp": '#include "standin/s.h"\n'},
                                   "app includes standin/s.h of standin"),
    "Qt in the plain layers": ({"src/talvo/store/a.cpp": "#include <QString>\n"},
                               "store is plain C++ but includes Qt (QString)"),
    "Qt by module in the plain layers": ({"src/talvo/web/a.cpp": "#include <QtCore/QTimer>\n"},
                                         "web is plain C++ but includes Qt (QtCore/QTimer)"),
    "Qt in the windows": ({"src/talvo/ui/w.cpp": "#include <QWidget>\n#include <QtCore/QTimer>\n"}, None),
    "README without the table": ({"README.md": "app above ui\n"}, "README.md does not quote the layer table"),
    "stale table": ({"src/talvo/layers.txt": "app\nui\nweb update plugins\nexchange\nstore\nsupport\n"},
                    "README.md does not quote the layer table"),
    "folder named twice": ({"src/talvo/layers.txt": "app\nui store\nweb update plugins\nstore\nsupport\n"},
                           "src/talvo/layers.txt names store twice"),
    "table names a missing folder": ({"src/talvo/layers.txt": "app\nui\nweb update plugins\noutputs exchange\n"
                                      "rules\nstore\nsupport\n"},
                                     "src/talvo/layers.txt names rules, but src/talvo/rules does not exist"),
}


def write(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


def clean_tree(root):
    folders = {f"src/talvo/{n}/.keep": "" for line in TABLE for n in line.split()}
    write(root, folders | {"src/talvo/layers.txt": "# highest first\n" + "\n".join(TABLE) + "\n",
                           "README.md": "# T\n\n" + QUOTE, "docs/architecture.md": QUOTE,
                           "src/main.cpp": '#include "talvo/app/c.h"\n'})


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for name, (files, expected) in CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = pathlib.Path(tmp)
                clean_tree(root)
                write(root, files)
                run = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
                self.assertEqual(run.stderr, "")
                if expected is None:
                    self.assertEqual((run.returncode, run.stdout), (0, "no include runs against the layers\n"))
                else:
                    self.assertEqual(run.returncode, 1)
                    self.assertIn(expected, run.stdout)

    def test_missing_table_is_a_sentence(self):
        with tempfile.TemporaryDirectory() as tmp:
            (pathlib.Path(tmp) / "src" / "talvo").mkdir(parents=True)
            run = subprocess.run([sys.executable, CHECKER, tmp], capture_output=True, text=True)
            self.assertEqual((run.returncode, run.stderr), (1, ""))
            self.assertIn("src/talvo/layers.txt is missing", run.stdout)


if __name__ == "__main__":
    unittest.main()
