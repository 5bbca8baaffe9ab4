"""Builders shared by the reference restorer's tests and its benchmark.

Plans for the native `--pack` command are written here by hand, so a test chooses the payload
method of every chunk; archives with methods the native packers only put in bundle archives
are assembled here byte by byte (container, compact or JSON manifest, raw deflate).
"""

import hashlib
import json
import os
import struct
import zlib

CHUNK = 4096


def sha(data):
    return hashlib.sha256(data).hexdigest()


def read_tree(root):
    """{relative path bytes ('/' separators): content} of every regular file under root."""
    files = {}
    root_b = os.fsencode(root)
    for folder, _, names in os.walk(root_b):
        for name in names:
            full = os.path.join(folder, name)
            if os.path.isfile(full) and not os.path.islink(full):
                rel = os.path.relpath(full, root_b).replace(os.sep.encode(), b"/")
                with open(full, "rb") as handle:
                    files[rel] = handle.read()
    return files


def dataset_digest(files):
    hasher = hashlib.sha256()
    for path in sorted(files):
        hasher.update(struct.pack("<I", len(path)) + path + struct.pack("<Q", len(files[path])))
        hasher.update(hashlib.sha256(files[path]).digest())
    return hasher.hexdigest()


def write_tree(root, files):
    for path, data in files.items():
        full = os.path.join(os.fsencode(root), path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as handle:
            handle.write(data)


# ---------------------------------------------------------------- support-cut plans


def make_plan(files, method_for, plan_hash=None):
    """A support-cut plan document for `--pack --oracle-plan`.

    files: {path bytes: content}. method_for(path, index, data) -> method name, or
    ("DELTA_BASE_RESIDUAL", (base path, base index)) to store the chunk against another chunk.
    Chunks are 4096 bytes; an empty file gets one empty chunk.
    """
    chunk_ids = {}
    probe_rows, plan_rows, file_rows = [], [], []
    pending = []
    next_id = 0
    for file_id, path in enumerate(sorted(files)):
        data = files[path]
        text_path = path.decode("utf-8")
        ids = []
        offsets = range(0, len(data), CHUNK) if data else [0]
        for index, offset in enumerate(offsets):
            piece = data[offset:offset + CHUNK]
            chunk_ids[(path, index)] = next_id
            ids.append(next_id)
            probe_rows.append({
                "ascii_utf8_score": 0.5, "byte_entropy": 4.25, "chunk_id": next_id,
                "content_family": "test_family", "cross_file_similarity": 0.0,
                "folder_layer": "layer", "metadata_cost_estimate": 12, "numeric_csv_like_score": 0.0,
                "offset": offset, "path": text_path, "repetition_score": 0.0, "sha256": sha(piece),
                "similarity_to_previous_chunks": 0.0, "size": len(piece), "zero_run_score": 0.0,
            })
            pending.append((next_id, method_for(path, index, piece)))
            next_id += 1
        file_rows.append({
            "chunk_ids": ids, "file_id": file_id,
            "metadata_flags": {"family": "test_family", "folder_layer": "layer"},
            "path": text_path, "path_hash": sha(path), "sha256": sha(data), "size": len(data),
        })
    bases = []
    for chunk_id, method in pending:
        base = None
        if isinstance(method, tuple):
            method, base_key = method
            base = chunk_ids[base_key]
            bases.append(chunk_id)
        plan_rows.append({
            "base_chunk_id": base, "checkpoint_id": 0, "chunk_id": chunk_id, "method": method,
            "payload_stream_id": chunk_id, "pressure_source": "file_checkpoint_individual_best",
            "support_id": 0 if base is not None else None,
        })
    supports = []
    if bases:
        supports.append({
            "canonical_medoid_chunk_id": bases[0], "content_family": "test_family",
            "decode_complexity_cost": 8, "estimated_gain": 100, "folder_layer": "layer",
            "member_chunk_ids": bases, "metadata_cost": 80, "pressure_score": 12.5,
            "selected": True, "selected_method_candidate": "DELTA_BASE_RESIDUAL",
            "support_family_id": "delta_similar_chunks", "support_id": 0,
        })
    return {
        "canonical_archive": {
            "compressed_bytes": 0, "manifest_bytes": 0, "payload_bytes": 0,
            "compression_plan_hash": plan_hash or sha(b"reference restorer test plan"),
        },
        "checkpoint_table": [{
            "checkpoint_id": 0, "member_chunk_ids": list(range(next_id)),
            "scope_key": "epoch_0", "scope_type": "epoch",
        }],
        "chunk_plan": plan_rows,
        "dataset_dir": "data",
        "dataset_id": "vurn_qdx_p0_p1_fixture_native",
        "file_table": file_rows,
        "input_bytes": sum(len(data) for data in files.values()),
        "original_sha256": dataset_digest(files),
        "probe_summary": probe_rows,
        "support_cut_table": supports,
    }


# ---------------------------------------------------------------- byte-level archives


def deflate_raw(data, strategy=zlib.Z_DEFAULT_STRATEGY):
    engine = zlib.compressobj(9, zlib.DEFLATED, -15, 9, strategy)
    return engine.compress(data) + engine.flush()


def byte_shuffle(data, word):
    return b"".join(data[k::word] for k in range(word))


def delta16_byteplane(data, zigzag):
    even = len(data) - len(data) % 2
    words = struct.unpack("<%dH" % (even // 2), data[:even])
    previous = 0
    out = []
    for word in words:
        d = (word - previous) & 0xFFFF
        previous = word
        if zigzag:
            s = d - 0x10000 if d >= 0x8000 else d
            d = ((2 * s) ^ (-1 if s < 0 else 0)) & 0xFFFF
        out.append(d)
    return byte_shuffle(struct.pack("<%dH" % len(out), *out) + data[even:], 2)


def encode_stream(method, data):
    if method == "STORE":
        return data
    if method == "LZ_RANGE":
        return deflate_raw(data)
    if method == "BYTEPLANE2_RANGE":
        return deflate_raw(byte_shuffle(data, 2))
    if method == "DELTA16_BYTEPLANE_RANGE":
        return deflate_raw(delta16_byteplane(data, False))
    if method == "ZIGZAG_DELTA16_BYTEPLANE_RANGE":
        return deflate_raw(delta16_byteplane(data, True))
    raise ValueError(method)


def delta_residual(base, target, changes=None):
    if changes is None:
        changes = [(p, target[p]) for p in range(len(target)) if p >= len(base) or base[p] != target[p]]
    body = struct.pack("<II", len(target), len(changes))
    body += b"".join(struct.pack("<IB", p, v) for p, v in changes)
    return deflate_raw(body)


METHOD_CODES = {
    "STORE": 0, "RLE": 1, "RANGE0": 2, "LZ_RANGE": 3, "DELTA_BASE_RESIDUAL": 4,
    "BYTE_SHUFFLE_RANGE": 5, "BYTEPLANE2_RANGE": 6, "DELTA16_BYTEPLANE_RANGE": 7,
    "ZIGZAG_DELTA16_BYTEPLANE_RANGE": 8,
}


def uvarint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def svarint(value):
    return uvarint(((value << 1) ^ (value >> 63)) & ((1 << 64) - 1))


def packed(data):
    return uvarint(len(data)) + data


def id_list(ids):
    out = uvarint(len(ids))
    if ids:
        out += uvarint(ids[0])
        for previous, current in zip(ids, ids[1:]):
            out += svarint(current - previous)
    return out


def compact_manifest(files, chunks, streams, original, plan_hash):
    """files: [(path bytes, size, digest hex, [chunk ids])];
    chunks: [(chunk id, file id, offset, size, digest hex, method, stream id, base or None)];
    streams: [(stream id, method, logical size, encoded bytes, digest hex, base or None)]."""
    strings = sorted({b"", b"fam", b"layer"} | {f[0] for f in files})
    index = {text: i for i, text in enumerate(strings)}
    out = bytearray(b"VURNCMP1" + uvarint(1))
    out += packed(bytes.fromhex(original)) + packed(bytes.fromhex(plan_hash)) + uvarint(0)
    out += uvarint(len(strings)) + b"".join(packed(s) for s in strings)
    out += uvarint(len(files))
    for file_id, (path, size, digest, ids) in enumerate(files):
        out += uvarint(file_id) + uvarint(index[path]) + uvarint(size) + bytes.fromhex(digest)
        out += id_list(ids) + uvarint(index[b"fam"]) + uvarint(index[b"layer"])
    out += uvarint(len(chunks))
    previous_file, last_offsets = 0, {}
    for chunk_id, file_id, offset, size, digest, method, stream_id, base in chunks:
        out += uvarint(chunk_id) + svarint(file_id - previous_file)
        out += svarint(offset - last_offsets.get(file_id, 0))
        previous_file, last_offsets[file_id] = file_id, offset
        out += uvarint(size) + bytes.fromhex(digest) + uvarint(index[b"fam"]) + uvarint(index[b"layer"])
        out += bytes([METHOD_CODES[method]]) + uvarint(stream_id) + uvarint(0) + uvarint(0)
        out += uvarint(0 if base is None else base + 1)
    out += uvarint(0) + uvarint(0)  # no supports, no checkpoints
    out += uvarint(len(streams))
    offset = 0
    for stream_id, method, logical, encoded, digest, base in streams:
        out += uvarint(stream_id) + bytes([METHOD_CODES[method]]) + uvarint(logical)
        out += uvarint(len(encoded)) + bytes.fromhex(digest) + uvarint(offset)
        out += uvarint(0 if base is None else base + 1)
        offset += len(encoded)
    return bytes(out)


def container(manifest, payload, original, plan_hash, flags):
    head = b"VURNQDX" + struct.pack("<HIQQ", 1, flags, len(manifest), len(payload))
    head += bytes.fromhex(original) * 2 + bytes.fromhex(plan_hash)
    foot = b"VURNEND" + hashlib.sha256(manifest).digest() + hashlib.sha256(payload).digest()
    return head + manifest + payload + foot + bytes.fromhex(plan_hash)


def split_container(blob):
    """(flags, manifest, payload, original hex, plan hex) of a well-formed archive."""
    flags, m_len, p_len = struct.unpack_from("<IQQ", blob, 9)
    manifest = blob[125:125 + m_len]
    payload = blob[125 + m_len:125 + m_len + p_len]
    return flags, manifest, payload, blob[29:61].hex(), blob[93:125].hex()


def reseal(blob, manifest=None, payload=None, original=None):
    """The archive again with parts replaced and every container digest made to fit."""
    flags, old_manifest, old_payload, old_original, plan_hash = split_container(blob)
    return container(old_manifest if manifest is None else manifest,
                     old_payload if payload is None else payload,
                     old_original if original is None else original, plan_hash, flags)


def chunked_archive(files, methods, manifest_kind="compact"):
    """An archive of one chunk per file, each encoded with the method given for its path.

    methods: {path: method}; a path missing from it is stored. Returns the archive bytes.
    """
    plan_hash = sha(b"byte-level test archive")
    original = dataset_digest(files)
    entries, chunks, streams, payload = [], [], [], b""
    for file_id, path in enumerate(sorted(files)):
        data = files[path]
        method = methods.get(path, "STORE")
        encoded = encode_stream(method, data)
        entries.append((path, len(data), sha(data), [file_id]))
        chunks.append((file_id, file_id, 0, len(data), sha(data), method, file_id, None))
        streams.append((file_id, method, len(data), encoded, sha(data), None))
        payload += encoded
    if manifest_kind == "compact":
        manifest = compact_manifest(entries, chunks, streams, original, plan_hash)
        return container(manifest, payload, original, plan_hash, 1)
    return container(json_manifest(entries, chunks, streams, original, plan_hash).encode("utf-8"),
                     payload, original, plan_hash, 0)


def json_manifest(files, chunks, streams, original, plan_hash, bundle_members=None):
    """The JSON manifest text of the same records (plus optional bundle members:
    [(path bytes, stream id, offset, size, digest hex)])."""
    file_table = [{
        "canonical_path": path.decode("utf-8"), "chunk_ids": ids,
        "chunk_range": [ids[0], ids[-1]] if ids else [0, 0], "file_id": i,
        "file_sha256": digest, "metadata_flags": {"family": "fam", "folder_layer": "layer"},
        "original_file_size": size, "path_hash": sha(path),
    } for i, (path, size, digest, ids) in enumerate(files)]
    for path, stream_id, offset, size, digest in bundle_members or []:
        file_table.append({
            "bundle_id": stream_id, "bundle_offset": offset, "bundle_payload_stream_id": stream_id,
            "bundle_size": size, "canonical_path": path.decode("utf-8"), "chunk_ids": [],
            "file_id": len(file_table), "file_sha256": digest,
            "metadata_flags": {"family": "fam", "folder_layer": "layer"},
            "original_file_size": size, "path_hash": sha(path),
        })
    chunk_table = [{
        "base_chunk_id": base, "chunk_id": chunk_id, "chunk_size": size, "file_id": file_id,
        "file_offset": offset, "payload_stream_id": stream_id,
        "probe_feature_summary": {"content_family": "fam", "folder_layer": "layer"},
        "selected_checkpoint_id": 0, "selected_method_id": method, "selected_support_id": None,
        "stable_chunk_hash": digest,
    } for chunk_id, file_id, offset, size, digest, method, stream_id, base in chunks]
    directory, offset = [], 0
    for stream_id, method, logical, encoded, digest, base in streams:
        directory.append({
            "base_chunk_id": base, "byte_length": len(encoded), "byte_offset": offset,
            "decoded_sha256": digest, "encoded_byte_count": len(encoded), "method_id": method,
            "method_specific_flags": {}, "payload_stream_id": stream_id,
            "uncompressed_logical_byte_count": logical,
        })
        offset += len(encoded)
    document = {
        "checkpoint_table": [], "chunk_table": chunk_table, "compression_plan_hash": plan_hash,
        "file_table": file_table, "format": "VURN-QDX", "no_delta_estimated_payload_bytes": 0,
        "payload_stream_directory": directory, "sha256_decoded": "", "sha256_original": original,
        "support_cut_table": [], "variant": "checkpointed_qdx", "version": 1,
    }
    return json.dumps(document, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
