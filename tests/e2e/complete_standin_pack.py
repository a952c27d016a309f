#!/usr/bin/python3
"""Completes the stand-in model pack of `make models` for the end-to-end test of the program:

    complete_standin_pack.py <model registry json> <stand-in resource dir>

Every registry model without an archive in <dir>/models gets one holding placeholder files under
the registry's file names, in one top folder named by the id. The placeholders pass the
installation check but are no model: the test indexes no image, so the vision model is never
loaded. Only for a test's own data directory."""

import json
import subprocess
import sys
import tempfile
from pathlib import Path


def main(registry_path, pack):
    registry = json.loads(Path(registry_path).read_text())["models"]
    models = Path(pack) / "models"
    models.mkdir(parents=True, exist_ok=True)
    for role, spec in registry.items():
        archive = models / f"{spec['id']}.tar.zst"
        if archive.exists():
            continue
        with tempfile.TemporaryDirectory() as tmp:
            top = Path(tmp) / spec["id"]
            for name in spec["hf_config"]["required_files"]:
                f = top / name
                f.parent.mkdir(parents=True, exist_ok=True)
                f.write_text(f"stand-in placeholder for the {role} model of a test, not a model\n")
            subprocess.run(["tar", "--zstd", "--owner=0", "--group=0", "--numeric-owner", "-cf", str(archive),
                            "-C", tmp, spec["id"]], check=True)
        print(f"placeholder archive for {role}: {archive}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
