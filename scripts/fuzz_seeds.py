#!/usr/bin/env python3
"""Writes the seed corpus of the server message fuzz target.

Each compact server message of the golden vectors becomes one file in the corpus directory,
named after its vector. The corpus is made at run time and never committed.

Usage: fuzz_seeds.py CORPUS_DIR [--vectors PATH]
"""
import argparse
import json
import pathlib
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_VECTORS = REPO.parent / "shared" / "golden" / "vectors.jsonl"


def server_messages(vectors):
    """Yields (name, compact bytes) for every server-direction vector."""
    with open(vectors, encoding="utf-8") as lines:
        for line in lines:
            if not line.strip():
                continue
            vector = json.loads(line)
            if vector["direction"] == "server":
                yield vector["name"], bytes.fromhex(vector["compact_hex"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus", type=pathlib.Path, help="directory to write the seeds into")
    parser.add_argument("--vectors", type=pathlib.Path, default=DEFAULT_VECTORS, help="golden vectors (JSON lines)")
    args = parser.parse_args()

    if not args.vectors.is_file():
        sys.exit(f"fuzz_seeds.py: no golden vectors at {args.vectors}")
    args.corpus.mkdir(parents=True, exist_ok=True)
    count = 0
    for name, message in server_messages(args.vectors):
        (args.corpus / f"seed_{name}").write_bytes(message)
        count += 1
    if count == 0:
        sys.exit(f"fuzz_seeds.py: no server vectors in {args.vectors}")
    print(f"fuzz_seeds.py: {count} seeds in {args.corpus}")


if __name__ == "__main__":
    main()
