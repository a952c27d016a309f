#!/usr/bin/env bash
# Prepares the model archives the desktop program unpacks on its first start: one
# <id>.tar.zst per model, a zstd-compressed tar whose one top folder is named by the model id.
#
#   scripts/make-models.sh [--resources DIR] [--stand-in DIR] [[ID=]FOLDER ...]
#
# With model folders given (a local bge-base-en-v1.5 ONNX folder with onnx/model.onnx and
# tokenizer.json; a local Florence-2-base ONNX folder with the registry's required files), each is
# packed into DIR/models/<id>.tar.zst, DIR being the development resource path `resources/` of the
# source tree (--resources changes it). The model id is taken from ID= or, without it, from the
# registry model whose required files the folder holds. Folders are read through their links.
#
# With no folders, a STAND-IN pack is built from the tiny generated test models into a resource
# folder of its own (--stand-in, default build/stand-in-resources): its models/ holds the archives
# under the real ids and a STAND-IN marker lies beside it. Stand-in models match words, not
# meaning, and give no real captions; a program run on them must use a data directory of its own.
# To add a stand-in model, add a line to STAND_INS below (id and the folder it is packed from)
# and make the folder in make_stand_in_sources.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
resources="$root/resources"
stand_in="$root/build/stand-in-resources"
registry="$root/src/registries/model_registry.json"
python=/usr/bin/python3

folders=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --resources) resources="$2"; shift 2 ;;
    --stand-in) stand_in="$2"; shift 2 ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) folders+=("$1"); shift ;;
  esac
done

# The required files of model `id`, one per line (empty output for an unknown id).
required_files() {
  "$python" - "$registry" "$1" <<'PY'
import json, sys
for spec in json.load(open(sys.argv[1]))["models"].values():
    if spec["id"] == sys.argv[2]:
        print("\n".join((spec.get("hf_config") or {}).get("required_files", [])))
PY
}

model_ids() {
  "$python" -c 'import json,sys; print("\n".join(m["id"] for m in json.load(open(sys.argv[1]))["models"].values()))' "$registry"
}

# Whether `folder` holds every required file of model `id`.
holds_model() {
  local folder="$1" id="$2" file found=0 files
  mapfile -t files < <(required_files "$id")
  for file in "${files[@]}"; do
    [[ -z "$file" ]] && continue
    [[ -e "$folder/$file" ]] || return 1
    found=1
  done
  [[ $found -eq 1 ]]
}

# Packs `folder` as model `id` into `out_dir`/<id>.tar.zst (written beside, then renamed).
pack() {
  local folder="$1" id="$2" out_dir="$3" staging
  mkdir -p "$out_dir"
  staging="$(mktemp -d)"
  ln -s "$(cd "$folder" && pwd)" "$staging/$id"
  tar --zstd --dereference --owner=0 --group=0 --numeric-owner -cf "$out_dir/$id.tar.zst.part" -C "$staging" "$id/"
  rm -rf "$staging"
  mv "$out_dir/$id.tar.zst.part" "$out_dir/$id.tar.zst"
  echo "packed $folder as $id -> $out_dir/$id.tar.zst"
}

if [[ ${#folders[@]} -gt 0 ]]; then
  for arg in "${folders[@]}"; do
    id=""; folder="$arg"
    if [[ "$arg" == *=* ]]; then id="${arg%%=*}"; folder="${arg#*=}"; fi
    [[ -d "$folder" ]] || { echo "make-models: not a folder: $folder" >&2; exit 2; }
    if [[ -z "$id" ]]; then
      mapfile -t ids < <(model_ids)
      for candidate in "${ids[@]}"; do
        if holds_model "$folder" "$candidate"; then id="$candidate"; break; fi
      done
      [[ -n "$id" ]] || { echo "make-models: $folder holds no registry model's required files (name it ID=FOLDER)" >&2; exit 2; }
    fi
    [[ -n "$(required_files "$id")" ]] || { echo "make-models: unknown model id: $id" >&2; exit 2; }
    holds_model "$folder" "$id" || { echo "make-models: $folder lacks required files of $id" >&2; exit 2; }
    pack "$folder" "$id" "$resources/models"
  done
  exit 0
fi

# ---- the stand-in pack ------------------------------------------------------------------------
# id and the folder (below the generated fixtures) packed under that id.
STAND_INS=(
  "bge-base-en-v1.5 models/embedding/bge-tiny"
)

make_stand_in_sources() {
  "$python" "$root/tests/fixtures/make_models.py" fixtures "$1" >/dev/null
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
make_stand_in_sources "$work"
rm -rf "$stand_in/models.new"
mkdir -p "$stand_in/models.new"
for line in "${STAND_INS[@]}"; do
  read -r id source <<<"$line"
  printf 'Stand-in model made from tiny generated test data: it matches words, not meaning.\n' >"$work/$source/STAND-IN.txt"
  pack "$work/$source" "$id" "$stand_in/models.new"
done
rm -rf "$stand_in/models"
mv "$stand_in/models.new" "$stand_in/models"
cat >"$stand_in/STAND-IN" <<'TXT'
Stand-in models made from tiny generated test data, not the real models. Search matches words,
not meaning; there are no real image captions. Run the program on them with a data directory
of its own, never the user's.
TXT
echo "stand-in pack: $stand_in (resource folder; archives in models/)"
