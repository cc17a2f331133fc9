#!/usr/bin/env python3
"""Writes the fixtures of tests/cpp/engine_files_test.cpp, with the `gguf` package as reference.

Usage: make_quant_blocks.py OUTDIR
       make_quant_blocks.py OUTDIR --model PATH --sample TENSOR:ROW,ROW... [--sample ...]

The first form writes into OUTDIR:
  blocks/<TYPE>.bin, blocks/<TYPE>.f32
      raw blocks of each tensor type and gguf.quants.dequantize's f32 result for them. F16 and
      BF16 cover all 65536 bit patterns; the quantized types have blocks made by
      gguf.quants.quantize where the package can quantize that type, and blocks of random bytes
      with finite scales (the only kind for Q4_K, Q5_K and Q6_K, which it cannot quantize).
  fixture.gguf, fixture.gguf.<TENSOR>.f32
      a small GGUF file written by gguf.GGUFWriter (metadata of every value type, tensors of
      several types, alignment 64) and each tensor's values as gguf dequantizes them.
  fixture.safetensors, fixture.safetensors.<TENSOR>.f32
      a safetensors file with F16, BF16 and F32 tensors, written here by hand (header JSON and
      bytes), and each tensor's values.
The second form reads a model with gguf.GGUFReader and writes, for each sample, the listed rows
of the tensor (dims[0] values each) dequantized as sample.<TENSOR>.f32, and the model's token
list as tokens.bin (each token a little-endian uint32 length and its bytes).

Any missing package or failure exits non-zero: the C++ test treats that as a failure.
"""
import argparse
import json
import pathlib
import struct

import numpy as np
import gguf
from gguf import GGMLQuantizationType as Q
from gguf import GGUFValueType as V

RNG = np.random.default_rng(20240601)

# Byte offsets of each type's f16 scale fields within a block.
SCALE_OFFSETS = {
    Q.Q4_0: [0], Q.Q4_1: [0, 2], Q.Q5_0: [0], Q.Q5_1: [0, 2], Q.Q8_0: [0],
    Q.Q4_K: [0, 2], Q.Q5_K: [0, 2], Q.Q6_K: [208],
}
QUANTIZABLE = [Q.Q4_0, Q.Q4_1, Q.Q5_0, Q.Q5_1, Q.Q8_0]


def random_blocks(qtype, count):
    """`count` blocks of random bytes whose scales are finite f16 values of either sign."""
    _, type_size = gguf.GGML_QUANT_SIZES[qtype]
    blocks = RNG.integers(0, 256, size=(count, type_size), dtype=np.uint8)
    for offset in SCALE_OFFSETS[qtype]:
        scales = RNG.normal(0, 0.05, size=count).astype(np.float16)
        blocks[:, offset:offset + 2] = scales.view(np.uint8).reshape(count, 2)
    return blocks.reshape(-1)


def quantized_blocks(qtype, count):
    block_size, _ = gguf.GGML_QUANT_SIZES[qtype]
    values = RNG.normal(0, 1, size=(count, block_size)).astype(np.float32)
    values[0] = 0  # an all-zero block: scale 0
    values[1] = 3.25  # a constant block
    return gguf.quants.quantize(values, qtype).reshape(-1)


def raw_bytes(qtype):
    if qtype == Q.F32:
        specials = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1e-45, -3.4e38], dtype=np.float32)
        values = np.concatenate([specials, RNG.normal(0, 10, size=1017).astype(np.float32)])
        return values.view(np.uint8)
    if qtype in (Q.F16, Q.BF16):
        return np.arange(65536, dtype=np.uint16).view(np.uint8)
    if qtype in QUANTIZABLE:
        return np.concatenate([quantized_blocks(qtype, 64), random_blocks(qtype, 64)])
    return random_blocks(qtype, 32)


def write_blocks(out):
    folder = out / "blocks"
    folder.mkdir(parents=True, exist_ok=True)
    for qtype in (Q.F32, Q.F16, Q.BF16, Q.Q4_0, Q.Q4_1, Q.Q5_0, Q.Q5_1, Q.Q8_0, Q.Q4_K, Q.Q5_K, Q.Q6_K):
        data = raw_bytes(qtype)
        values = gguf.quants.dequantize(data, qtype).astype(np.float32, copy=False)
        (folder / f"{qtype.name}.bin").write_bytes(data.tobytes())
        (folder / f"{qtype.name}.f32").write_bytes(values.tobytes())


def write_gguf(out):
    path = out / "fixture.gguf"
    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_custom_alignment(64)
    writer.add_uint8("test.u8", 200)
    writer.add_int8("test.i8", -100)
    writer.add_uint16("test.u16", 60000)
    writer.add_int16("test.i16", -30000)
    writer.add_uint32("test.u32", 4000000000)
    writer.add_int32("test.i32", -2000000000)
    writer.add_uint64("test.u64", 2**64 - 1)
    writer.add_int64("test.i64", -(2**40))
    writer.add_float32("test.f32", 0.5)
    writer.add_float64("test.f64", 0.1)
    writer.add_bool("test.bool", True)
    writer.add_string("test.string", "h\u00e9llo")
    writer.add_array("test.strings", ["a", "", "\u00fc"])
    writer.add_array("test.i32s", [1, -2, 3])
    writer.add_array("test.f32s", [0.25, 1.5])
    writer.add_array("test.bools", [True, False])
    writer.add_key_value("test.u64s", [1, 2**63], V.ARRAY, sub_type=V.UINT64)
    writer.add_key_value("test.f64s", [0.1, -2.0], V.ARRAY, sub_type=V.FLOAT64)

    tensors = {
        "f32.weight": RNG.normal(size=(2, 3, 4)).astype(np.float32),
        "f16.weight": RNG.normal(size=(2, 4)).astype(np.float16),
        "bf16.weight": (gguf.quants.quantize(RNG.normal(size=(3, 2)).astype(np.float32), Q.BF16), Q.BF16),
        "q8_0.weight": (gguf.quants.quantize(RNG.normal(size=(2, 64)).astype(np.float32), Q.Q8_0), Q.Q8_0),
        "q4_1.weight": (gguf.quants.quantize(RNG.normal(size=(1, 32)).astype(np.float32), Q.Q4_1), Q.Q4_1),
        "q4_k.weight": (random_blocks(Q.Q4_K, 1).reshape(1, -1), Q.Q4_K),
        "q6_k.weight": (random_blocks(Q.Q6_K, 1).reshape(1, -1), Q.Q6_K),
    }
    for name, tensor in tensors.items():
        if isinstance(tensor, tuple):
            data, qtype = tensor
            writer.add_tensor(name, data, raw_dtype=qtype)
            values = gguf.quants.dequantize(data, qtype)
        else:
            writer.add_tensor(name, tensor)
            values = tensor.astype(np.float32)
        (out / f"fixture.gguf.{name}.f32").write_bytes(values.astype(np.float32).tobytes())
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def write_safetensors(out):
    """A file as other writers make it, built by hand: the data in another order than the
    header's keys, and a header padded with spaces."""
    half = RNG.normal(size=(2, 3)).astype(np.float16)
    brain = gguf.quants.quantize(RNG.normal(size=(4,)).astype(np.float32), Q.BF16)
    single = np.array(1.75, dtype=np.float32)
    blobs = [("single", "F32", [], single.tobytes(), single.reshape(1)),
             ("brain", "BF16", [4], brain.tobytes(), gguf.quants.dequantize(brain, Q.BF16)),
             ("half", "F16", [2, 3], half.tobytes(), half.astype(np.float32))]
    header = {"__metadata__": {"format": "pt", "note": "hand-made"}}
    data = b""
    for name, dtype, shape, raw, _ in blobs:
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    text = json.dumps(dict(reversed(list(header.items()))), separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    (out / "fixture.safetensors").write_bytes(struct.pack("<Q", len(text)) + text + data)
    for name, _, _, _, values in blobs:
        (out / f"fixture.safetensors.{name}.f32").write_bytes(np.asarray(values, dtype=np.float32).tobytes())


def write_model_samples(out, model, samples):
    reader = gguf.GGUFReader(str(model))
    tensors = {t.name: t for t in reader.tensors}
    for sample in samples:
        name, rows = sample.split(":")
        tensor = tensors[name]
        raw = np.asarray(tensor.data)  # one row per dims[1..] index, in the type's bytes
        raw = raw.reshape(-1, raw.shape[-1])
        picked = raw[[int(r) for r in rows.split(",")]]
        values = gguf.quants.dequantize(picked, tensor.tensor_type).astype(np.float32)
        (out / f"sample.{name}.f32").write_bytes(values.tobytes())
    field = reader.fields["tokenizer.ggml.tokens"]
    with open(out / "tokens.bin", "wb") as tokens:
        for index in field.data:
            token = bytes(field.parts[index])
            tokens.write(struct.pack("<I", len(token)) + token)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", type=pathlib.Path)
    parser.add_argument("--model", type=pathlib.Path)
    parser.add_argument("--sample", action="append", default=[], help="TENSOR:ROW,ROW...")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    if args.model:
        write_model_samples(args.out, args.model, args.sample)
    else:
        write_blocks(args.out)
        write_gguf(args.out)
        write_safetensors(args.out)


if __name__ == "__main__":
    main()
