#!/usr/bin/python3
"""Packs the tiny generated test models as the model archives of a resource folder, for the
end-to-end test of the program (never for a user's data directory):

    make_standin_resources.py <fixture dir> <model registry json> <out dir>

writes <out>/models/<id>.tar.zst for every model of the registry, each holding one top folder named
by the id. The embedding model is the tiny bag-of-words model of the fixtures; the vision model is a
set of placeholder files with the registry's file names (the test indexes no image, so it is never
loaded)."""

import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path


def main(fixtures, registry_path, out):
    registry = json.loads(Path(registry_path).read_text())["models"]
    models_out = Path(out) / "models"
    models_out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for role, spec in registry.items():
            top = Path(tmp) / spec["id"]
            if role == "embedding":
                shutil.copytree(Path(fixtures) / "models" / "embedding" / "bge-tiny", top)
            else:
                for name in spec["hf_config"]["required_files"]:
                    f = top / name
                    f.parent.mkdir(parents=True, exist_ok=True)
                    f.write_text("stand-in placeholder, not a model\n")
            for name in spec["hf_config"]["required_files"]:
                if not (top / name).exists():
                    sys.exit(f"stand-in {role} lacks {name}")
            archive = models_out / f"{spec['id']}.tar.zst"
            subprocess.run(["tar", "--zstd", "-cf", str(archive), "-C", tmp, spec["id"]], check=True)
    (Path(out) / "STAND-IN").write_text("These model archives hold tiny generated test models.\n")


if __name__ == "__main__":
    main(*sys.argv[1:4])
