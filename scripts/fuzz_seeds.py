#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets.

Each target gets a directory CORPUS_ROOT/<target> with:
  server_message  the compact server messages of the golden vectors
  client_frame    the client messages of the golden vectors as frames: a kind byte (0 binary,
                  1 text) before the compact bytes or the JSON text
  wire_json       the JSON text of every golden vector, either direction
  thread_json     the committed threads of fuzz/seeds/thread_json
  data_url        each committed picture of fuzz/seeds/image as a data URL
  image           the committed pictures of fuzz/seeds/image (one per format and colour type)
  gguf            the committed model files of fuzz/seeds/gguf
  safetensors     the committed model files of fuzz/seeds/safetensors
The corpora are made at run time; only the small seed files under fuzz/seeds are committed.

Usage: fuzz_seeds.py CORPUS_ROOT [TARGET...] [--vectors PATH]
"""
import argparse
import base64
import json
import pathlib
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_VECTORS = REPO / "tests" / "golden" / "vectors.jsonl"
COMMITTED = REPO / "fuzz" / "seeds"

BINARY_FRAME, TEXT_FRAME = b"\x00", b"\x01"


def read_vectors(path):
    with open(path, encoding="utf-8") as lines:
        return [json.loads(line) for line in lines if line.strip()]


def committed(folder):
    """Yields (name, bytes) for the committed seed files of one folder."""
    for path in sorted((COMMITTED / folder).iterdir()):
        yield path.name, path.read_bytes()


def seeds(target, vectors):
    """Yields (file name, bytes) for one target's seeds."""
    if target == "server_message":
        for v in vectors:
            if v["direction"] == "server":
                yield v["name"], bytes.fromhex(v["compact_hex"])
    elif target == "client_frame":
        for v in vectors:
            if v["direction"] == "client":
                yield v["name"] + "_binary", BINARY_FRAME + bytes.fromhex(v["compact_hex"])
                yield v["name"] + "_text", TEXT_FRAME + v["json"].encode()
    elif target == "wire_json":
        for v in vectors:
            yield v["name"], v["json"].encode()
    elif target == "data_url":
        for name, picture in committed("image"):
            yield name, b"data:image/" + name.rsplit(".", 1)[-1].encode() + b";base64," + base64.b64encode(picture)
    elif target in ("thread_json", "image", "gguf", "safetensors"):
        yield from committed(target)
    else:
        sys.exit(f"fuzz_seeds.py: no target named {target}")


TARGETS = ("server_message", "client_frame", "wire_json", "thread_json", "data_url", "image", "gguf", "safetensors")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus_root", type=pathlib.Path, help="directory to write a corpus directory per target into")
    parser.add_argument("targets", nargs="*", default=TARGETS, help="targets to write seeds for (default: all)")
    parser.add_argument("--vectors", type=pathlib.Path, default=DEFAULT_VECTORS, help="golden vectors (JSON lines)")
    args = parser.parse_args()

    if not args.vectors.is_file():
        sys.exit(f"fuzz_seeds.py: no golden vectors at {args.vectors}")
    vectors = read_vectors(args.vectors)
    for target in args.targets:
        corpus = args.corpus_root / target
        corpus.mkdir(parents=True, exist_ok=True)
        count = 0
        for name, data in seeds(target, vectors):
            (corpus / f"seed_{name}").write_bytes(data)
            count += 1
        if count == 0:
            sys.exit(f"fuzz_seeds.py: no seeds for {target}")
        print(f"fuzz_seeds.py: {count} seeds in {corpus}")


if __name__ == "__main__":
    main()
