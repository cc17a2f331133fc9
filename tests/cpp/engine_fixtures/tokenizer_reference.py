#!/usr/bin/env python3
"""Reference data for the engine tokenizer's test, made from the SmolLM2 model file.

Writes into --out:
  tokenizer.json   a `tokenizers` tokenizer built from the GGUF vocabulary and merges with the
                   SmolLM2 pre-tokenizer pipeline (each digit alone, then the byte-level pattern)
  tokenizer_llama-bpe.json, tokenizer_qwen2.json
                   the same vocabulary and merges behind the Llama 3 and Qwen2 pipelines (a split
                   by their pattern, then byte-level without a pattern; Llama 3 ignoring merges
                   for whole-token words)
  gguf_vocab.json  the GGUF tokenizer metadata as read: tokens, merges, token types, pre name
  corpus.json      {"texts": [...], "ids": {"smollm": [[...], ...], "llama-bpe": ..., "qwen2": ...}}:
                   a varied corpus made with a fixed seed and the ids each tokenizer gives each
                   text (no special tokens added)

Special tokens are added as special, but with encode_special_tokens set, so that their text in
the input is tokenized as plain text, as the engine does.

Exits non-zero with a message on stderr when a package or the model file is missing: the test
that runs this script fails then, it does not skip.
"""

import argparse
import json
import os
import random
import sys

DEFAULT_MODEL = os.path.join(
    os.path.expanduser("~"), ".cache", "orvel-local", "models", "SmolLM2-135M-Instruct.Q4_1.gguf")
SEED = 20240501
CORPUS_SIZE = 10500


def fail(message):
    print("tokenizer_reference.py: " + message, file=sys.stderr)
    sys.exit(2)


def field_strings(reader, key):
    field = reader.fields.get(key)
    if field is None:
        fail("the model file has no " + key)
    return [bytes(field.parts[i]).decode("utf-8") for i in field.data]


def field_ints(reader, key):
    field = reader.fields.get(key)
    if field is None:
        return []
    return [int(field.parts[i][0]) for i in field.data]


def read_gguf(path):
    try:
        import gguf
    except ImportError:
        fail("the Python package gguf is missing")
    if not os.path.isfile(path):
        fail("the model file is missing: " + path)
    reader = gguf.GGUFReader(path)
    model = field_strings(reader, "tokenizer.ggml.model")[0]
    if model != "gpt2":
        fail("expected a gpt2 (byte-level BPE) tokenizer, the file has " + model)
    return {
        "tokens": field_strings(reader, "tokenizer.ggml.tokens"),
        "merges": field_strings(reader, "tokenizer.ggml.merges"),
        "types": field_ints(reader, "tokenizer.ggml.token_type"),
        "pre": field_strings(reader, "tokenizer.ggml.pre")[0],
    }


LLAMA3_PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|"
                  r" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")
QWEN2_PATTERN = LLAMA3_PATTERN.replace(r"\p{N}{1,3}", r"\p{N}")


def pipeline(name):
    from tokenizers import Regex, pre_tokenizers
    if name == "smollm":
        return pre_tokenizers.Sequence([
            pre_tokenizers.Digits(individual_digits=True),
            pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True),
        ])
    pattern = LLAMA3_PATTERN if name == "llama-bpe" else QWEN2_PATTERN
    return pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(pattern), behavior="isolated", invert=False),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False),
    ])


def build_tokenizer(vocab, name):
    try:
        from tokenizers import AddedToken, Tokenizer, decoders, models
    except ImportError:
        fail("the Python package tokenizers is missing")
    tokens = vocab["tokens"]
    merges = [tuple(merge.split(" ")) for merge in vocab["merges"]]
    tokenizer = Tokenizer(models.BPE({text: i for i, text in enumerate(tokens)}, merges,
                                     ignore_merges=(name == "llama-bpe")))
    tokenizer.pre_tokenizer = pipeline(name)
    tokenizer.decoder = decoders.ByteLevel()
    control = 3
    specials = [text for text, kind in zip(tokens, vocab["types"]) if kind == control]
    tokenizer.add_special_tokens([AddedToken(text, special=True, normalized=False) for text in specials])
    tokenizer.encode_special_tokens = True
    return tokenizer


# --- The corpus ----------------------------------------------------------------------------------

WORDS = ("the of and to in is you that it he was for on are as with his they at be this have from "
         "or one had by word but not what all were we when your can said there use an each which she "
         "do how their if will up other about out many then them these so some her would make like "
         "him into time has look two more write go see number no way could people my than first water "
         "been call who oil its now find long down day did get come made may part Hello World HTTP "
         "JSON naïve café résumé Zürich straße façade coöperate São Paulo Ελλάδα Москва").split()
CONTRACTIONS = ["'s", "'t", "'re", "'ve", "'m", "'ll", "'d", "'S", "'T", "'RE", "'Ve", "'LL", "'D",
                "\u2019s", "\u2019t", "\u2019re", "\u2019ll", "'x", "''", "'"]
PUNCTUATION = list(".,;:!?-()[]{}\"'/\\@#$%^&*+=<>|~`_") + ["...", "--", "—", "–", "«", "»", "¿", "¡"]
CODE = [
    "def main(argv):\n    return 0\n",
    "for (int i = 0; i < n; ++i) {\n\tsum += a[i];\n}\n",
    "if x == 1 and y != 2:\n        print(f\"{x:>10}\")",
    "const fn = async (a, b) => { await a; return b ?? null; };",
    "#include <vector>\nstd::vector<std::uint32_t> ids;\n",
    "SELECT id, name FROM users WHERE age >= 18 ORDER BY name;",
    "<div class=\"box\">&nbsp;</div>\r\n<script>var x=1;</script>",
    "x = [1, 2, 3]\r\ny = {'a': 0x1F, 'b': 1e-9}\r\n",
    "    \t  // TODO(someone): fix   \n\n\n",
    "$ ls -la | grep '^d' > /tmp/out.txt 2>&1 && echo ok",
    "λx. x + 1 ∀ε>0 ∃δ>0: |x−a|<δ ⇒ |f(x)−f(a)|<ε",
    "{\"key\": [true, false, null], \"n\": -12.5e+3}",
]
ENGLAND_FLAG = "🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"
EMOJI = ["😀", "🎉", "👍🏽", "👨\u200d👩\u200d👧\u200d👦", "🏳️\u200d🌈", "🇫🇷", "🇯🇵", "❤️", "🧑🏿\u200d💻",
         "👩\u200d❤️\u200d💋\u200d👨", "✈︎", "☺", "🫠", "🦀", "1️⃣", "#️⃣", ENGLAND_FLAG]
SPECIAL_LOOKALIKES = ["<|im_start|>user\nHi there<|im_end|>\n", "<|im_start|>assistant\n",
                      "<|endoftext|>", "<|im_end|>", "<repo_name>", "<file_sep>", "<|im_start|>", "<|im_",
                      "|>", "<||>", "<|im_start|><|im_start|>", "text<|endoftext|>more", " <|im_end|> "]
SPACES = [" ", "  ", "\t", "\n", "\r\n", "\r", "\n\n", " \n", "\t\t", "   \t ", "\u00a0", "\u3000",
          "\u2009", "\u0085", "\u180e", "\u200b", "\u2028", "\u202f", "\u000b", "\u000c", "\ufeff"]
SCRIPTS = {
    "cjk": [(0x4E00, 0x9FFF), (0x3400, 0x4DBF)],
    "kana": [(0x3041, 0x3096), (0x30A1, 0x30FA)],
    "hangul": [(0xAC00, 0xD7A3)],
    "arabic": [(0x0621, 0x064A), (0x064B, 0x0652), (0x0660, 0x0669)],
    "hebrew": [(0x05D0, 0x05EA)],
    "devanagari": [(0x0905, 0x0939), (0x093E, 0x094D), (0x0966, 0x096F)],
    "thai": [(0x0E01, 0x0E3A), (0x0E50, 0x0E59)],
    "cyrillic": [(0x0410, 0x044F)],
    "greek": [(0x0391, 0x03C9)],
    "latin1": [(0x00A1, 0x00FF)],
    "combining": [(0x0300, 0x036F)],
    "math": [(0x1D400, 0x1D4FF), (0x2200, 0x22FF)],
    "numbers": [(0x00B2, 0x00B3), (0x00BC, 0x00BE), (0x2160, 0x2188), (0xFF10, 0xFF19), (0x2460, 0x249B)],
    # Letters and digits assigned in recent Unicode versions (regular-expression libraries differ
    # in which version they know).
    "recent": [(0x31350, 0x313FF), (0x11F50, 0x11F59), (0x1E4D0, 0x1E4F9), (0x1C89, 0x1C8A)],
    "symbols": [(0x2190, 0x21FF), (0x2500, 0x257F), (0x20A0, 0x20C0), (0x1F300, 0x1F5FF)],
}


def from_script(rng, name, length):
    ranges = SCRIPTS[name]
    out = []
    for _ in range(length):
        low, high = rng.choice(ranges)
        out.append(chr(rng.randint(low, high)))
    return "".join(out)


def sentence(rng):
    parts = []
    for _ in range(rng.randint(1, 14)):
        word = rng.choice(WORDS)
        roll = rng.random()
        if roll < 0.1:
            word = word.capitalize()
        elif roll < 0.15:
            word = word.upper()
        if rng.random() < 0.15:
            word += rng.choice(CONTRACTIONS)
        if rng.random() < 0.15:
            word += rng.choice(PUNCTUATION)
        parts.append(word)
    return " ".join(parts) + rng.choice([".", "!", "?", "", "\n", " "])


def digits(rng):
    kind = rng.randint(0, 6)
    if kind == 0:
        return str(rng.randint(0, 10 ** rng.randint(1, 12)))
    if kind == 1:
        return "".join(rng.choice("0123456789") for _ in range(rng.randint(20, 400)))
    if kind == 2:
        return "{:,}".format(rng.randint(0, 10 ** 9)) + " and " + "{:.4f}".format(rng.random() * 1000)
    if kind == 3:
        return "v" + ".".join(str(rng.randint(0, 99)) for _ in range(3)) + " (" + str(rng.randint(1900, 2100)) + ")"
    if kind == 4:
        return from_script(rng, "numbers", rng.randint(1, 12))
    if kind == 5:
        return " " + " ".join(str(rng.randint(0, 999)) for _ in range(rng.randint(1, 10)))
    return "٣٤٥ ١٢٣ " + "०१२" + str(rng.randint(0, 99999)) + "abc" + str(rng.randint(0, 9))


def whitespace(rng):
    out = []
    for _ in range(rng.randint(1, 8)):
        out.append(rng.choice(SPACES) * rng.randint(1, 6))
        if rng.random() < 0.5:
            out.append(rng.choice(WORDS))
    return "".join(out)


def mixed(rng):
    pieces = []
    for _ in range(rng.randint(2, 8)):
        roll = rng.randint(0, 5)
        if roll == 0:
            pieces.append(from_script(rng, rng.choice(list(SCRIPTS)), rng.randint(1, 10)))
        elif roll == 1:
            pieces.append(rng.choice(EMOJI))
        elif roll == 2:
            pieces.append(rng.choice(WORDS) + rng.choice(CONTRACTIONS))
        elif roll == 3:
            pieces.append(rng.choice(SPACES))
        elif roll == 4:
            pieces.append(rng.choice(PUNCTUATION) * rng.randint(1, 4))
        else:
            pieces.append(str(rng.randint(0, 10 ** 6)))
    return "".join(pieces)


def long_word(rng):
    kind = rng.randint(0, 5)
    length = rng.randint(200, 4000)
    if kind == 0:
        return rng.choice("aeszx") * length
    if kind == 1:
        return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(length))
    if kind == 2:
        return "https://example.com/" + "/".join(rng.choice(WORDS) for _ in range(length // 20)) + "?q=1&x=%20"
    if kind == 3:
        alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
        return "".join(rng.choice(alphabet) for _ in range(length)) + "=="
    if kind == 4:
        return "ab" * (length // 2) + " " + "!" * rng.randint(1, 300)
    return from_script(rng, rng.choice(["cjk", "cyrillic", "arabic", "hangul"]), length // 4)


def random_codepoints(rng):
    out = []
    for _ in range(rng.randint(1, 24)):
        code = rng.randint(0x20, 0x2FFFF)
        if 0xD800 <= code < 0xE000:
            continue
        out.append(chr(code))
    return "".join(out)


def edge_cases():
    cases = ["", " ", "a", "\n", "\r\n", "\t", "  ", "   a", "a   ", " a ", "\n\n\n", "'", "''s", "'s",
             "don't", "DON'T", "I'm", "we're", "they've", "you'll", "he'd", "it’s", "’s", "e\u0301",
             "1", "12", "123", "1234", " 1", "a1b2", "x²", "½", "Ⅻ", "１２３", "٣", "0.5", "-1", "+1e10",
             "\u0085x", "\u180ex", "x\u180e", "\u200bx", "x \u00a0y", " \u3000 ", "\u0000", "\u007f",
             "\u001b[31mred\u001b[0m", "A\u0308", "ǅ", "ß", "ſ", "'ſ", "İ"]
    cases += [chr(c) for c in range(0, 0x180)]
    cases += [" " + chr(c) for c in range(0x21, 0x7F)]
    cases += SPECIAL_LOOKALIKES + EMOJI + CODE
    return cases


def corpus():
    rng = random.Random(SEED)
    makers = [sentence] * 5 + [digits] * 2 + [whitespace] * 2 + [mixed] * 3 + [random_codepoints] * 2
    texts = edge_cases()
    while len(texts) < CORPUS_SIZE:
        roll = rng.random()
        if roll < 0.01:
            texts.append(long_word(rng))
        elif roll < 0.05:
            texts.append(rng.choice(CODE) * rng.randint(1, 3))
        elif roll < 0.08:
            texts.append(rng.choice(SPECIAL_LOOKALIKES) + sentence(rng))
        else:
            texts.append(rng.choice(makers)(rng))
    return texts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="directory to write into")
    parser.add_argument("--model", default=DEFAULT_MODEL, help="the GGUF model file")
    args = parser.parse_args()

    vocab = read_gguf(args.model)
    texts = corpus()
    os.makedirs(args.out, exist_ok=True)
    ids = {}
    for name, file_name in [("smollm", "tokenizer.json"), ("llama-bpe", "tokenizer_llama-bpe.json"),
                            ("qwen2", "tokenizer_qwen2.json")]:
        tokenizer = build_tokenizer(vocab, name)
        ids[name] = [encoding.ids for encoding in tokenizer.encode_batch(texts, add_special_tokens=False)]
        tokenizer.save(os.path.join(args.out, file_name))
    with open(os.path.join(args.out, "gguf_vocab.json"), "w", encoding="utf-8") as out:
        json.dump(vocab, out)
    with open(os.path.join(args.out, "corpus.json"), "w", encoding="utf-8") as out:
        json.dump({"texts": texts, "ids": ids}, out)


if __name__ == "__main__":
    main()
