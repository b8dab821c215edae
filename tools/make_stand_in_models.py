#!/usr/bin/python3
"""Makes the stand-in sentence-embedding models that tests and benchmarks use
in place of the real model, which cannot be downloaded here.

Each model folder has the real model's signature: inputs input_ids,
attention_mask and token_type_ids (int64, [batch_size, sequence_length]) and a
first output of float [batch_size, sequence_length, 384], next to a
tokenizer.json in the real file's format (BertNormalizer, BertPreTokenizer,
WordPiece, TemplateProcessing) over a small vocabulary.

  bag_of_words: token id i adds the unit vector e_i (special tokens add
      nothing), so a text's pooled vector is its normalised bag of words and
      search rankings are predictable.
  full_size: a 6-layer encoder, 384 wide, 12 heads, 1536 intermediate,
      30522 tokens, 512 positions, with fixed random weights (for speed).

Also writes reference.json in each folder: a few texts whose every word is in
the vocabulary, their token ids, and the pooled, normalised vectors computed
here in numpy, to check the embedder against.

Usage: /usr/bin/python3 make_stand_in_models.py OUT_DIR
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

MODEL_ID = "all-MiniLM-L6-v2"
HIDDEN = 384
HEADS = 12
LAYERS = 6
INTERMEDIATE = 1536
VOCAB_ROWS = 30522
POSITIONS = 512
BOW_ROWS = 1024  # keeps model.onnx above the 1 MB floor of a complete model

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = """the a an is are was on in of to and or it its with my we you for at by from as be this that
cat cats dog dogs pet pets animal animals garden gardens flower flowers rose roses plant plants soil water
ocean ship ships sail sailing boat boats sea waves space rocket rockets star stars planet planets moon orbit
code compile compiler bug bugs program programs computer software test tests
bread bake baking oven flour recipe cake music song songs guitar piano
cafe naive resume hello world note notes page chapter section intro setup summary
""".split()
PUNCT = list(".,!?;:'\"()-[]/#*")
CJK = list("中文日本語")
LETTERS = [chr(c) for c in range(ord("a"), ord("z") + 1)] + [str(d) for d in range(10)]
SUFFIXES = ["##ing", "##s", "##ed", "##er"]


def vocabulary():
    tokens = SPECIALS + PUNCT + CJK + LETTERS + ["##" + t for t in LETTERS] + SUFFIXES + WORDS
    seen, out = set(), []
    for t in tokens:
        if t not in seen:
            seen.add(t)
            out.append(t)
    return {t: i for i, t in enumerate(out)}


def tokenizer_json(vocab, truncation=None, padding=None):
    def added(i, content):
        return {"id": i, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
                "normalized": False, "special": True}

    return {
        "version": "1.0",
        "truncation": truncation,
        "padding": padding,
        "added_tokens": [added(vocab[t], t) for t in SPECIALS],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {
                "[CLS]": {"id": "[CLS]", "ids": [vocab["[CLS]"]], "tokens": ["[CLS]"]},
                "[SEP]": {"id": "[SEP]", "ids": [vocab["[SEP]"]], "tokens": ["[SEP]"]},
            },
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


# Tokenizer variants for the reference check against the tokenizers library:
# the plain form the stand-in models use, and the real model's form with
# truncation to 128 tokens and fixed padding.
def tokenizer_variants(vocab):
    return {
        "plain": tokenizer_json(vocab),
        "truncated_padded": tokenizer_json(
            vocab,
            truncation={"direction": "Right", "max_length": 128, "strategy": "LongestFirst", "stride": 0},
            padding={"strategy": {"Fixed": 128}, "direction": "Right", "pad_to_multiple_of": None,
                     "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"}),
    }


def io_specs():
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch_size", "sequence_length"])
              for n in ("input_ids", "attention_mask", "token_type_ids")]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                           ["batch_size", "sequence_length", HIDDEN])
    return inputs, output


def save_model(nodes, inits, path):
    inputs, output = io_specs()
    graph = helper.make_graph(nodes, "encoder", inputs, [output], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="velna-stand-in")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def bag_of_words_weights():
    table = np.zeros((BOW_ROWS, HIDDEN), dtype=np.float32)
    for i in range(len(SPECIALS), min(BOW_ROWS, HIDDEN)):
        table[i, i] = 1.0
    return table


def make_bag_of_words(path):
    table = bag_of_words_weights()
    nodes = [
        helper.make_node("Gather", ["word_table", "input_ids"], ["words"]),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask_3d"]),
        helper.make_node("Mul", ["words", "mask_3d"], ["last_hidden_state"]),
    ]
    inits = [numpy_helper.from_array(table, "word_table"),
             numpy_helper.from_array(np.array([-1], dtype=np.int64), "last_axis")]
    save_model(nodes, inits, path)


def full_size_weights():
    rng = np.random.default_rng(20240613)

    def w(*shape):
        return (rng.standard_normal(shape) * 0.05).astype(np.float32)

    p = {"word": w(VOCAB_ROWS, HIDDEN), "pos": w(POSITIONS, HIDDEN), "type": w(2, HIDDEN),
         "emb_g": np.ones(HIDDEN, np.float32), "emb_b": np.zeros(HIDDEN, np.float32)}
    for l in range(LAYERS):
        for n in ("q", "k", "v", "o"):
            p[f"{l}.{n}.w"] = w(HIDDEN, HIDDEN)
            p[f"{l}.{n}.b"] = w(HIDDEN)
        p[f"{l}.i.w"] = w(HIDDEN, INTERMEDIATE)
        p[f"{l}.i.b"] = w(INTERMEDIATE)
        p[f"{l}.f.w"] = w(INTERMEDIATE, HIDDEN)
        p[f"{l}.f.b"] = w(HIDDEN)
        for n in ("ln1", "ln2"):
            p[f"{l}.{n}.g"] = (1 + w(HIDDEN)).astype(np.float32)
            p[f"{l}.{n}.b"] = w(HIDDEN)
    return p


def make_full_size(path, p):
    nodes, inits = [], []

    def const(name, arr):
        inits.append(numpy_helper.from_array(np.asarray(arr), name))
        return name

    def node(op, ins, out, **kw):
        nodes.append(helper.make_node(op, ins, [out], **kw))
        return out

    for k, v in p.items():
        const(k, v)
    const("zero_i", np.array([0], dtype=np.int64))
    const("one_i", np.array([1], dtype=np.int64))
    const("two_i", np.array([2], dtype=np.int64))
    const("axis_1", np.array([1], dtype=np.int64))
    const("heads_shape", np.array([0, 0, HEADS, HIDDEN // HEADS], dtype=np.int64))
    const("merge_shape", np.array([0, 0, HIDDEN], dtype=np.int64))
    const("scale", np.array(1.0 / np.sqrt(HIDDEN // HEADS), dtype=np.float32))
    const("one_f", np.array(1.0, dtype=np.float32))
    const("half_f", np.array(0.5, dtype=np.float32))
    const("neg_big", np.array(-10000.0, dtype=np.float32))
    const("gelu_c", np.array(np.sqrt(2 / np.pi), dtype=np.float32))
    const("gelu_k", np.array(0.044715, dtype=np.float32))
    const("three_f", np.array(3.0, dtype=np.float32))

    shape = node("Shape", ["input_ids"], "ids_shape")
    seq = node("Slice", [shape, "one_i", "two_i"], "seq_len")
    pos = node("Slice", ["pos", "zero_i", seq, "zero_i"], "pos_rows")
    x = node("Gather", ["word", "input_ids"], "word_e")
    t = node("Gather", ["type", "token_type_ids"], "type_e")
    x = node("Add", [x, t], "wt_e")
    x = node("Add", [x, pos], "wtp_e")
    x = node("LayerNormalization", [x, "emb_g", "emb_b"], "emb_out", axis=-1, epsilon=1e-12)
    mf = node("Cast", ["attention_mask"], "mask_f", to=TensorProto.FLOAT)
    inv = node("Sub", ["one_f", mf], "mask_inv")
    bias = node("Mul", [inv, "neg_big"], "mask_bias2")
    bias = node("Unsqueeze", [bias, "axis_1"], "mask_bias3")
    bias = node("Unsqueeze", [bias, "axis_1"], "mask_bias4")  # [b, 1, 1, s]

    def dense(inp, l, n, out):
        m = node("MatMul", [inp, f"{l}.{n}.w"], out + "_mm")
        return node("Add", [m, f"{l}.{n}.b"], out)

    for l in range(LAYERS):
        heads = {}
        for n in ("q", "k", "v"):
            d = dense(x, l, n, f"l{l}_{n}")
            r = node("Reshape", [d, "heads_shape"], f"l{l}_{n}_r")
            heads[n] = node("Transpose", [r], f"l{l}_{n}_t", perm=[0, 2, 1, 3])
        kt = node("Transpose", [heads["k"]], f"l{l}_kT", perm=[0, 1, 3, 2])
        s = node("MatMul", [heads["q"], kt], f"l{l}_scores")
        s = node("Mul", [s, "scale"], f"l{l}_scaled")
        s = node("Add", [s, bias], f"l{l}_masked")
        a = node("Softmax", [s], f"l{l}_probs", axis=-1)
        c = node("MatMul", [a, heads["v"]], f"l{l}_ctx")
        c = node("Transpose", [c], f"l{l}_ctx_t", perm=[0, 2, 1, 3])
        c = node("Reshape", [c, "merge_shape"], f"l{l}_ctx_m")
        o = dense(c, l, "o", f"l{l}_attn_out")
        x = node("Add", [x, o], f"l{l}_res1")
        x = node("LayerNormalization", [x, f"{l}.ln1.g", f"{l}.ln1.b"], f"l{l}_ln1", axis=-1, epsilon=1e-12)
        h = dense(x, l, "i", f"l{l}_inter")
        h3 = node("Pow", [h, "three_f"], f"l{l}_h3")
        h3 = node("Mul", [h3, "gelu_k"], f"l{l}_h3k")
        g = node("Add", [h, h3], f"l{l}_g1")
        g = node("Mul", [g, "gelu_c"], f"l{l}_g2")
        g = node("Tanh", [g], f"l{l}_g3")
        g = node("Add", [g, "one_f"], f"l{l}_g4")
        g = node("Mul", [g, h], f"l{l}_g5")
        g = node("Mul", [g, "half_f"], f"l{l}_gelu")
        f = dense(g, l, "f", f"l{l}_ffn")
        x = node("Add", [x, f], f"l{l}_res2")
        out = "last_hidden_state" if l == LAYERS - 1 else f"l{l}_ln2"
        x = node("LayerNormalization", [x, f"{l}.ln2.g", f"{l}.ln2.b"], out, axis=-1, epsilon=1e-12)
    save_model(nodes, inits, path)


def layer_norm(x, g, b, eps=1e-12):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * g + b


def full_size_forward(p, ids, mask, types):
    x = p["word"][ids] + p["type"][types] + p["pos"][: len(ids)]
    x = layer_norm(x, p["emb_g"], p["emb_b"])
    bias = (1.0 - mask.astype(np.float32)) * -10000.0
    d = HIDDEN // HEADS
    for l in range(LAYERS):
        q, k, v = (x @ p[f"{l}.{n}.w"] + p[f"{l}.{n}.b"] for n in ("q", "k", "v"))
        q, k, v = (m.reshape(len(ids), HEADS, d).transpose(1, 0, 2) for m in (q, k, v))
        s = q @ k.transpose(0, 2, 1) / np.sqrt(d) + bias
        s = np.exp(s - s.max(-1, keepdims=True))
        a = s / s.sum(-1, keepdims=True)
        c = (a @ v).transpose(1, 0, 2).reshape(len(ids), HIDDEN)
        x = layer_norm(x + c @ p[f"{l}.o.w"] + p[f"{l}.o.b"], p[f"{l}.ln1.g"], p[f"{l}.ln1.b"])
        h = x @ p[f"{l}.i.w"] + p[f"{l}.i.b"]
        g = 0.5 * h * (1 + np.tanh(np.sqrt(2 / np.pi) * (h + 0.044715 * h ** 3)))
        x = layer_norm(x + g @ p[f"{l}.f.w"] + p[f"{l}.f.b"], p[f"{l}.ln2.g"], p[f"{l}.ln2.b"])
    return x


def pooled(hidden, mask):
    m = mask.astype(np.float64)[:, None]
    v = (hidden.astype(np.float64) * m).sum(0) / max(m.sum(), 1e-9)
    n = np.sqrt((v ** 2).sum())
    return v / max(n, 1e-9)


REFERENCE_TEXTS = ["the cat sat on the mat", "rockets orbit the moon and stars", "", "hello world"]


def simple_ids(vocab, text):
    # Every word of the reference texts is in the vocabulary whole except
    # "sat" and "mat", which WordPiece splits into letters and "##" pieces.
    ids = [vocab["[CLS]"]]
    for word in text.split():
        if word in vocab:
            ids.append(vocab[word])
            continue
        ids.append(vocab[word[0]])
        ids.extend(vocab["##" + ch] for ch in word[1:])
    ids.append(vocab["[SEP]"])
    return ids


def write_reference(folder, vocab, forward):
    cases = []
    for text in REFERENCE_TEXTS:
        ids = simple_ids(vocab, text)
        full = np.zeros(POSITIONS, dtype=np.int64)
        full[: len(ids)] = ids
        mask = np.zeros(POSITIONS, dtype=np.int64)
        mask[: len(ids)] = 1
        hidden = forward(full, mask, np.zeros(POSITIONS, dtype=np.int64))
        cases.append({"text": text, "ids": ids, "vector": [float(f) for f in pooled(hidden, mask)]})
    with open(os.path.join(folder, "reference.json"), "w") as f:
        json.dump({"cases": cases}, f)


def write_folder(base, name, make, forward, vocab):
    folder = os.path.join(base, name, "models", MODEL_ID)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(vocab), f, ensure_ascii=False, indent=2)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"hidden_size": HIDDEN, "num_attention_heads": HEADS, "num_hidden_layers": LAYERS,
                   "intermediate_size": INTERMEDIATE, "vocab_size": VOCAB_ROWS,
                   "max_position_embeddings": POSITIONS, "model_type": "bert"}, f, indent=2)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"do_lower_case": True, "model_max_length": 512}, f)
    with open(os.path.join(folder, "special_tokens_map.json"), "w") as f:
        json.dump({"unk_token": "[UNK]", "sep_token": "[SEP]", "pad_token": "[PAD]", "cls_token": "[CLS]",
                   "mask_token": "[MASK]"}, f)
    write_reference(folder, vocab, forward)
    # model.onnx last, under a temp name: its presence marks a finished folder.
    tmp = os.path.join(folder, "model.onnx.tmp")
    make(tmp)
    os.replace(tmp, os.path.join(folder, "model.onnx"))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_stand_in_models.py OUT_DIR")
    base = sys.argv[1]
    vocab = vocabulary()
    assert len(vocab) < HIDDEN, "the bag-of-words model needs one dimension per token"
    bow = bag_of_words_weights()
    write_folder(base, "bag_of_words", make_bag_of_words,
                 lambda ids, mask, types: bow[ids] * mask[:, None].astype(np.float32), vocab)
    weights = full_size_weights()
    write_folder(base, "full_size", lambda path: make_full_size(path, weights),
                 lambda ids, mask, types: full_size_forward(weights, ids, mask, types), vocab)
    tok_dir = os.path.join(base, "tokenizers")
    os.makedirs(tok_dir, exist_ok=True)
    for name, tok in tokenizer_variants(vocab).items():
        with open(os.path.join(tok_dir, name + ".json"), "w", encoding="utf-8") as f:
            json.dump(tok, f, ensure_ascii=False, indent=2)


if __name__ == "__main__":
    main()
