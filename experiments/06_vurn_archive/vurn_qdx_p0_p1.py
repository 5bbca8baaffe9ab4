#!/usr/bin/env python3
"""Reference restorer of VURN-QDX archives, kept apart from the native program on purpose.

It reads an archive with nothing but the Python standard library, proves every digest
(container, streams, files, dataset), checks every path, and only then writes the tree:

    python3 vurn_qdx_p0_p1.py --decode --archive <a.vurn> --decode-output-dir <dir>

On success it prints "decoded_sha256=<digest of the restored tree, computed here>". Any
failure prints one "error=" line on standard error and exits non-zero with the native
program's exit classes: 1 user input, 2 archive corruption, 3 path safety, 4 unsupported
format, 5 internal. Nothing is written unless every check has passed.
"""

import argparse
import hashlib
import json
import os
import struct
import sys
import zlib
from array import array
from itertools import accumulate

EXIT_USER_INPUT = 1
EXIT_CORRUPT = 2
EXIT_PATH_SAFETY = 3
EXIT_UNSUPPORTED = 4
EXIT_INTERNAL = 5

CONTAINER_MAGIC = b"VURNQDX"
FOOTER_MAGIC = b"VURNEND"
HEADER_SIZE = 125
FOOTER_SIZE = 103
MANIFEST_FLAG_COMPACT = 1
MANIFEST_FLAG_BUNDLE = 2
COMPACT_MAGIC = b"VURNCMP1"

MASK64 = (1 << 64) - 1
MAX_PATH_BYTES = 240
RESERVED_NAMES = frozenset(
    [b"CON", b"PRN", b"AUX", b"NUL"]
    + [b"COM%d" % i for i in range(1, 10)]
    + [b"LPT%d" % i for i in range(1, 10)]
)

METHOD_NAMES = {
    0: "STORE",
    1: "RLE",
    2: "RANGE0",
    3: "LZ_RANGE",
    4: "DELTA_BASE_RESIDUAL",
    5: "BYTE_SHUFFLE_RANGE",
    6: "BYTEPLANE2_RANGE",
    7: "DELTA16_BYTEPLANE_RANGE",
    8: "ZIGZAG_DELTA16_BYTEPLANE_RANGE",
    255: "individual_best",
}
SCOPE_NAMES = {0: "file", 1: "folder", 2: "epoch", 3: "similarity_cluster"}


class RestoreError(Exception):
    def __init__(self, message, exit_code=EXIT_CORRUPT):
        super().__init__(message)
        self.exit_code = exit_code


def corrupt(message):
    return RestoreError(message, EXIT_CORRUPT)


def unsafe(message):
    return RestoreError(message, EXIT_PATH_SAFETY)


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


# ---------------------------------------------------------------- binary cursor


class Cursor:
    """Reads the varint encodings of the binary manifests; every read checks what remains."""

    __slots__ = ("buf", "pos", "end")

    def __init__(self, buf):
        self.buf = buf
        self.pos = 0
        self.end = len(buf)

    def remaining(self):
        return self.end - self.pos

    def uvarint(self):
        buf, pos, end = self.buf, self.pos, self.end
        if pos >= end:
            raise corrupt("truncated varint")
        byte = buf[pos]
        pos += 1
        if byte < 0x80:
            self.pos = pos
            return byte
        result = byte & 0x7F
        shift = 7
        while True:
            if pos >= end:
                raise corrupt("truncated varint")
            byte = buf[pos]
            pos += 1
            result |= (byte & 0x7F) << shift
            if byte < 0x80:
                self.pos = pos
                return result & MASK64
            shift += 7
            if shift > 63:
                raise corrupt("varint too large")

    def svarint(self):
        value = self.uvarint()
        return (value >> 1) ^ -(value & 1)

    def byte(self, what):
        if self.pos >= self.end:
            raise corrupt(what)
        value = self.buf[self.pos]
        self.pos += 1
        return value

    def raw(self, count, what):
        if count > self.end - self.pos:
            raise corrupt(what)
        start = self.pos
        self.pos += count
        return bytes(self.buf[start:self.pos])

    def packed(self):
        return self.raw(self.uvarint(), "truncated packed bytes")

    def digest_hex(self, what):
        return self.raw(32, what).hex()

    def id_list(self, count):
        if count == 0:
            return []
        if count > self.end - self.pos:
            raise corrupt("truncated varint")
        first = self.uvarint()
        if first >= 1 << 63:
            raise corrupt("negative delta id")
        ids = [first]
        previous = first
        for _ in range(count - 1):
            previous = (previous + self.svarint()) & MASK64
            if previous >= 1 << 63:
                raise corrupt("negative delta id")
            ids.append(previous)
        return ids


def string_at(strings, index):
    if index >= len(strings):
        raise corrupt("invalid vector subscript")
    return strings[index]


def method_name(code):
    name = METHOD_NAMES.get(code)
    if name is None:
        raise corrupt("unknown compact method id: %d" % code)
    return name


def compact_stream_flags(method, size):
    if method == "RANGE0":
        return {"backend": "stdlib_deflate_huffman_only"}
    if method == "LZ_RANGE":
        return {"backend": "stdlib_deflate_raw"}
    if method == "BYTE_SHUFFLE_RANGE":
        return {"original_size": size, "word_size": 4}
    if method == "DELTA_BASE_RESIDUAL":
        return {"delta_encoding": "compact_manifest_v1"}
    preconditioners = {
        "BYTEPLANE2_RANGE": "byteplane2",
        "DELTA16_BYTEPLANE_RANGE": "delta16_byteplane",
        "ZIGZAG_DELTA16_BYTEPLANE_RANGE": "zigzag_delta16_byteplane",
    }
    if method in preconditioners:
        return {
            "backend": "stdlib_deflate_raw",
            "original_size": size,
            "preconditioner": preconditioners[method],
            "word_size": 2,
        }
    return {}


def read_compact_manifest(data):
    """Rebuilds the manifest document of a compact (varint) manifest.

    Texts stay bytes: paths are compared and written byte for byte.
    """
    if len(data) < 8 or bytes(data[:8]) != COMPACT_MAGIC:
        raise corrupt("bad compact manifest magic")
    cur = Cursor(data)
    cur.pos = 8
    if cur.uvarint() != 1:
        raise RestoreError("unsupported compact manifest version", EXIT_UNSUPPORTED)
    sha256_original = cur.packed().hex()
    plan_hash = cur.packed().hex()
    no_delta = cur.uvarint()

    count = cur.uvarint()
    if count > cur.remaining():
        raise corrupt("truncated packed bytes")
    strings = [cur.packed() for _ in range(count)]

    files = []
    for _ in range(cur.uvarint()):
        file_id = cur.uvarint()
        path = string_at(strings, cur.uvarint())
        size = cur.uvarint()
        digest = cur.digest_hex("truncated compact file digest")
        chunk_ids = cur.id_list(cur.uvarint())
        family = string_at(strings, cur.uvarint())
        folder_layer = string_at(strings, cur.uvarint())
        files.append({
            "canonical_path": path,
            "chunk_ids": chunk_ids,
            "chunk_range": [chunk_ids[0], chunk_ids[-1]] if chunk_ids else [0, 0],
            "file_id": file_id,
            "file_sha256": digest,
            "metadata_flags": {"family": family, "folder_layer": folder_layer},
            "original_file_size": size,
        })

    chunks = []
    flags_by_stream = {}
    running_file = 0
    last_offset = {}
    uv = cur.uvarint  # the chunk table is the manifest's longest: keep its loop lean
    for _ in range(uv()):
        chunk_id = uv()
        running_file += cur.svarint()
        if not 0 <= running_file < 1 << 63:
            raise corrupt("negative compact file id")
        offset = last_offset.get(running_file, 0) + cur.svarint()
        if not 0 <= offset < 1 << 63:
            raise corrupt("negative compact file offset")
        last_offset[running_file] = offset
        size = uv()
        digest = cur.digest_hex("truncated compact chunk digest")
        content_family = string_at(strings, uv())
        folder_layer = string_at(strings, uv())
        method = method_name(cur.byte("truncated compact chunk method"))
        stream_id = uv()
        support = uv()
        checkpoint = uv()
        base = uv()
        chunks.append({
            "base_chunk_id": None if base == 0 else base - 1,
            "chunk_id": chunk_id,
            "chunk_size": size,
            "file_id": running_file,
            "file_offset": offset,
            "payload_stream_id": stream_id,
            "probe_feature_summary": {"content_family": content_family, "folder_layer": folder_layer},
            "selected_checkpoint_id": checkpoint,
            "selected_method_id": method,
            "selected_support_id": None if support == 0 else support - 1,
            "stable_chunk_hash": digest,
        })
        flags_by_stream[stream_id] = (method, size)

    supports = []
    for _ in range(cur.uvarint()):
        support_id = cur.uvarint()
        support_family = string_at(strings, cur.uvarint())
        content_family = string_at(strings, cur.uvarint())
        folder_layer = string_at(strings, cur.uvarint())
        medoid = cur.uvarint()
        members = cur.id_list(cur.uvarint())
        pressure = cur.svarint()
        selected = cur.byte("truncated compact support")
        candidate = method_name(cur.byte("truncated compact support"))
        supports.append({
            "canonical_medoid_chunk_id": medoid,
            "content_family": content_family,
            "folder_layer": folder_layer,
            "member_chunk_ids": members,
            "pressure_score": pressure / 1000.0,
            "selected": selected == 1,
            "selected_method_candidate": candidate,
            "support_family_id": support_family,
            "support_id": support_id,
        })

    checkpoints = []
    for _ in range(cur.uvarint()):
        checkpoint_id = cur.uvarint()
        scope = cur.byte("truncated compact checkpoint")
        if scope not in SCOPE_NAMES:
            raise corrupt("unknown compact checkpoint scope id: %d" % scope)
        scope_key = string_at(strings, cur.uvarint())
        members = cur.id_list(cur.uvarint())
        checkpoints.append({
            "checkpoint_id": checkpoint_id,
            "member_chunk_ids": members,
            "scope_key": scope_key,
            "scope_type": SCOPE_NAMES[scope],
        })

    streams = []
    for _ in range(cur.uvarint()):
        stream_id = cur.uvarint()
        method = method_name(cur.byte("truncated compact payload method"))
        logical = cur.uvarint()
        encoded = cur.uvarint()
        digest = cur.digest_hex("truncated compact stream digest")
        offset = cur.uvarint()
        base = cur.uvarint()
        streams.append({
            "base_chunk_id": None if base == 0 else base - 1,
            "byte_length": encoded,
            "byte_offset": offset,
            "decoded_sha256": digest,
            "encoded_byte_count": encoded,
            "method_id": method,
            "method_specific_flags": compact_stream_flags(*flags_by_stream.get(stream_id, ("", 0))),
            "payload_stream_id": stream_id,
            "uncompressed_logical_byte_count": logical,
        })

    if cur.pos != cur.end:
        raise corrupt("compact manifest has trailing bytes")
    return {
        "checkpoint_table": checkpoints,
        "chunk_table": chunks,
        "compression_plan_hash": plan_hash,
        "file_table": files,
        "format": "VURN-QDX",
        "manifest_encoding": "compact-varint-v1",
        "no_delta_estimated_payload_bytes": no_delta,
        "payload_stream_directory": streams,
        "sha256_decoded": sha256_original,
        "sha256_original": sha256_original,
        "support_cut_table": supports,
        "variant": "checkpointed_qdx",
        "version": 1,
    }


# ---------------------------------------------------------------- JSON manifest


def _keep_first_key(pairs):
    obj = {}
    for key, value in pairs:
        if key not in obj:
            obj[key] = value
    return obj


def read_json_manifest(data):
    # Bytes that are not UTF-8 (a path in another narrow encoding) survive as surrogate
    # escapes and turn back into the very same bytes in text_bytes().
    text = bytes(data).decode("utf-8", errors="surrogateescape")
    try:
        return json.loads(text, object_pairs_hook=_keep_first_key)
    except (ValueError, RecursionError) as exc:
        raise corrupt("bad JSON manifest: %s" % exc)


def text_bytes(value, key):
    if isinstance(value, bytes):
        return value
    if not isinstance(value, str):
        raise corrupt("bad variant access: %s is not a string" % key)
    try:
        return value.encode("utf-8", errors="surrogateescape")
    except UnicodeEncodeError:
        raise corrupt("unencodable text in manifest key %s" % key)


def text_str(value, key):
    if isinstance(value, bytes):
        return value.decode("utf-8", errors="surrogateescape")
    if not isinstance(value, str):
        raise corrupt("bad variant access: %s is not a string" % key)
    return value


def member(obj, key):
    if not isinstance(obj, dict):
        raise corrupt("bad variant access: object expected for %s" % key)
    if key not in obj:
        raise corrupt("missing JSON key: %s" % key)
    return obj[key]


def as_u64(value, key):
    """Numbers travel as doubles in the native program; integers convert by truncation."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise corrupt("bad variant access: %s is not a number" % key)
    if isinstance(value, float):
        if value != value or value >= 2.0 ** 64 or value < -(2.0 ** 63):
            return 1 << 63
        value = int(value)
    return value & MASK64


def u64_at(obj, key):
    return as_u64(member(obj, key), key)


def array_at(obj, key):
    value = member(obj, key)
    if not isinstance(value, list):
        raise corrupt("bad variant access: %s is not an array" % key)
    return value


# ---------------------------------------------------------------- container


def read_archive(path):
    """Validates the container and returns (document, payload bytes)."""
    try:
        with open(path, "rb") as handle:
            blob = handle.read()
    except OSError as exc:
        raise RestoreError("cannot open file: %s (%s)" % (path, exc.strerror), EXIT_USER_INPUT)
    size = len(blob)
    if size < HEADER_SIZE + FOOTER_SIZE:
        raise corrupt("archive too short")
    if blob[0:7] != CONTAINER_MAGIC:
        raise corrupt("bad VURN magic")
    version, flags, m_len, p_len = struct.unpack_from("<HIQQ", blob, 7)
    if version != 1:
        raise RestoreError("unsupported VURN version", EXIT_UNSUPPORTED)
    if flags > 3:
        raise RestoreError("unsupported VURN flags", EXIT_UNSUPPORTED)
    if m_len > size or p_len > size:
        raise corrupt("archive length fields outside blob")
    if HEADER_SIZE + m_len > size:
        raise corrupt("manifest length outside blob")
    if HEADER_SIZE + m_len + p_len > size:
        raise corrupt("payload length outside blob")
    if HEADER_SIZE + m_len + p_len + FOOTER_SIZE > size:
        raise corrupt("truncated archive body")
    footer = HEADER_SIZE + m_len + p_len
    if blob[footer:footer + 7] != FOOTER_MAGIC:
        raise corrupt("bad footer magic")

    view = memoryview(blob)
    manifest = view[HEADER_SIZE:HEADER_SIZE + m_len]
    payload = view[HEADER_SIZE + m_len:footer]
    if hashlib.sha256(manifest).digest() != blob[footer + 7:footer + 39]:
        raise corrupt("manifest checksum mismatch")
    if hashlib.sha256(payload).digest() != blob[footer + 39:footer + 71]:
        raise corrupt("payload checksum mismatch")

    if flags & MANIFEST_FLAG_BUNDLE:
        raise RestoreError(
            "unsupported manifest encoding: small-file bundle manifest (container flags %d); "
            "this restorer reads JSON and compact manifests only" % flags,
            EXIT_UNSUPPORTED)
    if flags & MANIFEST_FLAG_COMPACT:
        document = read_compact_manifest(manifest)
    else:
        document = read_json_manifest(manifest)
    if not isinstance(document, dict):
        raise corrupt("bad variant access: manifest is not an object")

    header_original = blob[29:61].hex()
    header_guard = blob[61:93].hex()
    header_plan = blob[93:125].hex()
    footer_plan = blob[footer + 71:footer + 103].hex()
    if text_str(member(document, "sha256_original"), "sha256_original") != header_original:
        raise corrupt("header original sha mismatch")
    if text_str(member(document, "compression_plan_hash"), "compression_plan_hash") != header_plan:
        raise corrupt("header plan hash mismatch")
    if footer_plan != header_plan:
        raise corrupt("footer plan hash mismatch")
    if header_guard != header_original:
        raise corrupt("header decoded sha guard mismatch")
    return document, payload


# ---------------------------------------------------------------- payload methods

_SINGLE_BYTES = [bytes([value]) for value in range(256)]
_ZIGZAG16 = None


def inflate_exact(data, expected, what):
    """Raw inflate that must end its deflate stream and yield at most `expected` bytes.

    The bound comes from the manifest, so a hostile stream cannot expand past what the
    stream claims to hold.
    """
    engine = zlib.decompressobj(-15)
    try:
        out = engine.decompress(data, min(expected + 1, sys.maxsize))
    except zlib.error as exc:
        raise corrupt("inflate failed in %s: %s" % (what, exc))
    if len(out) > expected:
        raise corrupt("inflated data longer than declared in %s" % what)
    if not engine.eof:
        raise corrupt("inflate failed in %s: deflate stream truncated" % what)
    return out


def rle_decode(data):
    if len(data) % 2:
        raise corrupt("invalid RLE payload")
    singles = _SINGLE_BYTES
    return b"".join([singles[value] * count for count, value in zip(data[0::2], data[1::2])])


def byte_unshuffle(planes, size, word):
    if word == 0:
        raise corrupt("bad byte shuffle payload: word size 0")
    # Planes past the size are empty; a word size from the manifest can be far larger than that.
    counts = [(size + word - k - 1) // word for k in range(min(word, size))]
    if sum(counts) > len(planes):
        raise corrupt("bad byte shuffle payload")
    out = bytearray(size)
    start = 0
    for k, count in enumerate(counts):
        out[k::word] = planes[start:start + count]
        start += count
    return bytes(out)


def _zigzag16_table():
    global _ZIGZAG16
    if _ZIGZAG16 is None:
        _ZIGZAG16 = array("H", [(v >> 1) ^ (0xFFFF if v & 1 else 0) for v in range(65536)])
    return _ZIGZAG16


def undo_delta16_byteplane(planes, size, zigzag):
    plain = byte_unshuffle(planes, size, 2)
    even = size - size % 2
    words = array("H")
    words.frombytes(plain[:even])
    if sys.byteorder != "little":
        words.byteswap()
    if zigzag:
        words = map(_zigzag16_table().__getitem__, words)
    # A running sum, then the low 16 bits of every partial sum: both loops run in C.
    restored = array("H", map((0xFFFF).__and__, accumulate(words)))
    if sys.byteorder != "little":
        restored.byteswap()
    return restored.tobytes() + plain[even:]


def apply_delta_residual(base, stream, logical, what):
    residual = inflate_exact(stream, 8 + 5 * logical, what)
    if len(residual) < 8:
        raise corrupt("invalid delta payload")
    target, changes = struct.unpack_from("<II", residual, 0)
    if target != logical:
        raise corrupt("delta target length %d differs from the declared %d in %s" % (target, logical, what))
    if len(residual) < 8 + 5 * changes:
        raise corrupt("truncated delta changes")
    out = bytearray(base[:target])
    if len(out) < target:
        out.extend(bytes(target - len(out)))
    for position, value in struct.iter_unpack("<IB", residual[8:8 + 5 * changes]):
        if position >= target:
            raise corrupt("delta index outside target")
        out[position] = value
    return bytes(out)


def decode_plain_method(method, stream_entry, encoded, logical, what):
    """Every method that needs no base chunk."""
    if method == "STORE":
        return bytes(encoded)
    if method == "RLE":
        return rle_decode(encoded)
    if method in ("RANGE0", "LZ_RANGE"):
        return inflate_exact(encoded, logical, what)
    if method == "BYTE_SHUFFLE_RANGE":
        flags = member(stream_entry, "method_specific_flags")
        if not isinstance(flags, dict):
            raise corrupt("bad variant access: method_specific_flags is not an object")
        size = as_u64(flags["original_size"], "original_size") if "original_size" in flags else logical
        word = as_u64(flags["word_size"], "word_size") if "word_size" in flags else 4
        return byte_unshuffle(inflate_exact(encoded, size, what), size, word)
    if method == "BYTEPLANE2_RANGE":
        return byte_unshuffle(inflate_exact(encoded, logical, what), logical, 2)
    if method == "DELTA16_BYTEPLANE_RANGE":
        return undo_delta16_byteplane(inflate_exact(encoded, logical, what), logical, False)
    if method == "ZIGZAG_DELTA16_BYTEPLANE_RANGE":
        return undo_delta16_byteplane(inflate_exact(encoded, logical, what), logical, True)
    return None


# ---------------------------------------------------------------- restore


class Restorer:
    def __init__(self, document, payload):
        self.document = document
        self.payload = payload
        self.streams = {}
        self.stream_offsets = {}
        self.chunks = {}
        self.chunk_cache = {}
        self.stream_cache = {}
        self._index()

    def _index(self):
        total = 0
        for entry in array_at(self.document, "payload_stream_directory"):
            stream_id = u64_at(entry, "payload_stream_id")
            self.streams[stream_id] = entry
            self.stream_offsets[stream_id] = total
            total += u64_at(entry, "encoded_byte_count")
        if total > len(self.payload):
            raise corrupt("payload stream directory exceeds payload blob")
        for entry in array_at(self.document, "chunk_table"):
            self.chunks[u64_at(entry, "chunk_id")] = entry

    def _slice(self, entry):
        stream_id = u64_at(entry, "payload_stream_id")
        if stream_id not in self.stream_offsets:
            raise corrupt("payload stream missing from index")
        offset = self.stream_offsets[stream_id]
        length = u64_at(entry, "byte_length")
        if length > len(self.payload) - offset:
            raise corrupt("payload stream outside payload blob")
        return self.payload[offset:offset + length]

    def _stream_of_chunk(self, chunk_id):
        chunk = self.chunks.get(chunk_id)
        if chunk is None:
            raise corrupt("chunk missing from index: %d" % chunk_id)
        stream = self.streams.get(u64_at(chunk, "payload_stream_id"))
        if stream is None:
            raise corrupt("payload stream missing for chunk: %d" % chunk_id)
        return stream

    def chunk(self, chunk_id):
        """Decodes a chunk, following delta bases without recursion."""
        cached = self.chunk_cache.get(chunk_id)
        if cached is not None:
            return cached
        chain = [chunk_id]
        on_chain = {chunk_id}
        while True:
            stream = self._stream_of_chunk(chain[-1])
            if text_str(member(stream, "method_id"), "method_id") != "DELTA_BASE_RESIDUAL":
                break
            base = member(stream, "base_chunk_id")
            if base is None:
                raise corrupt("delta stream missing base id")
            base = as_u64(base, "base_chunk_id")
            if base in self.chunk_cache:
                break
            if base in on_chain:
                raise corrupt("corrupt delta base chain: chunk %d returns to chunk %d" % (chain[-1], base))
            chain.append(base)
            on_chain.add(base)
        for current in reversed(chain):
            self.chunk_cache[current] = self._decode_chunk_once(current)
        return self.chunk_cache[chunk_id]

    def _decode_chunk_once(self, chunk_id):
        stream = self._stream_of_chunk(chunk_id)
        method = text_str(member(stream, "method_id"), "method_id")
        encoded = self._slice(stream)
        logical = u64_at(stream, "uncompressed_logical_byte_count")
        what = "chunk %d" % chunk_id
        if method == "DELTA_BASE_RESIDUAL":
            base = as_u64(member(stream, "base_chunk_id"), "base_chunk_id")
            data = apply_delta_residual(self.chunk_cache[base], encoded, logical, what)
        else:
            data = decode_plain_method(method, stream, encoded, logical, what)
            if data is None:
                raise RestoreError("unsupported method: %s" % method, EXIT_UNSUPPORTED)
        if sha256_hex(data) != text_str(member(stream, "decoded_sha256"), "decoded_sha256"):
            raise corrupt("payload decoded sha mismatch for chunk %d" % chunk_id)
        if len(data) != logical:
            raise corrupt("decoded length %d differs from the declared %d for chunk %d"
                          % (len(data), logical, chunk_id))
        return data

    def bundle_stream(self, stream_id, path):
        cached = self.stream_cache.get(stream_id)
        if cached is not None:
            return cached
        stream = self.streams.get(stream_id)
        if stream is None:
            raise corrupt("bundle payload stream missing for file: %s" % path)
        method = text_str(member(stream, "method_id"), "method_id")
        encoded = self._slice(stream)
        logical = u64_at(stream, "uncompressed_logical_byte_count")
        data = decode_plain_method(method, stream, encoded, logical, "stream %d" % stream_id)
        if data is None:
            raise RestoreError("payload stream decode requires chunk context for method: %s" % method,
                               EXIT_UNSUPPORTED)
        if sha256_hex(data) != text_str(member(stream, "decoded_sha256"), "decoded_sha256"):
            raise corrupt("payload decoded sha mismatch for stream %d" % stream_id)
        if len(data) != logical:
            raise corrupt("decoded length %d differs from the declared %d for stream %d"
                          % (len(data), logical, stream_id))
        self.stream_cache[stream_id] = data
        return data

    def file_pieces(self, entry, path_text):
        """The file's bytes as a list of pieces (chunks stay shared with the cache, unjoined)."""
        if "bundle_payload_stream_id" in entry:
            data = self.bundle_stream(u64_at(entry, "bundle_payload_stream_id"), path_text)
            offset = u64_at(entry, "bundle_offset")
            size = u64_at(entry, "bundle_size")
            if offset > len(data) or size > len(data) - offset:
                raise corrupt("bundle file slice outside payload: %s" % path_text)
            pieces = [memoryview(data)[offset:offset + size]]
        else:
            ids = array_at(entry, "chunk_ids")
            pieces = [self.chunk(as_u64(chunk_id, "chunk_ids")) for chunk_id in ids]
        # A declared size below the decoded length cuts the file; a larger one is left to the
        # digest check.
        size = u64_at(entry, "original_file_size")
        length = sum(map(len, pieces))
        if size < length:
            kept, length = [], size
            for piece in pieces:
                if size <= 0:
                    break
                kept.append(memoryview(piece)[:size])
                size -= len(kept[-1])
            pieces = kept
        return pieces, length

    def restore_all(self):
        """Decodes and proves every file.

        Returns ({path bytes: RestoredFile}, dataset digest hex)."""
        restored = {}
        for entry in array_at(self.document, "file_table"):
            path = text_bytes(member(entry, "canonical_path"), "canonical_path")
            path_text = path.decode("utf-8", errors="backslashreplace")
            if path in restored:
                raise unsafe("duplicate archive path: %s" % path_text)
            validate_archive_path(path)
            pieces, length = self.file_pieces(entry, path_text)
            hasher = hashlib.sha256()
            for piece in pieces:
                hasher.update(piece)
            if hasher.hexdigest() != text_str(member(entry, "file_sha256"), "file_sha256"):
                raise corrupt("file sha mismatch: %s" % path_text)
            restored[path] = RestoredFile(pieces, length, hasher.digest())
        digest = dataset_digest(restored)
        if digest != text_str(member(self.document, "sha256_original"), "sha256_original"):
            raise corrupt("global decoded dataset sha mismatch")
        return restored, digest


class RestoredFile:
    __slots__ = ("pieces", "length", "sha256")

    def __init__(self, pieces, length, sha256):
        self.pieces = pieces
        self.length = length
        self.sha256 = sha256


def dataset_digest(files):
    """SHA-256 over (path length u32, path, file length u64, raw file digest) in path byte order."""
    hasher = hashlib.sha256()
    for path in sorted(files):
        restored = files[path]
        hasher.update(struct.pack("<I", len(path)) + path + struct.pack("<Q", restored.length))
        hasher.update(restored.sha256)
    return hasher.hexdigest()


# ---------------------------------------------------------------- paths and writing


def validate_archive_path(path):
    shown = path.decode("utf-8", errors="backslashreplace")
    if not path:
        raise unsafe("unsafe archive path: empty")
    if len(path) > MAX_PATH_BYTES:
        raise unsafe("unsafe archive path: too long")
    if b"\\" in path:
        raise unsafe("unsafe archive path: backslash")
    if path[:1] == b"/" or (len(path) >= 2 and path[1:2] == b":" and path[:1].isalpha()):
        raise unsafe("unsafe archive path: absolute")
    # Control bytes (NUL included) cannot name a file portably and would corrupt line reports.
    if any(byte < 0x20 or byte == 0x7F for byte in path):
        raise unsafe("unsafe archive path: control character: %s" % shown)
    for component in path.split(b"/"):
        if component in (b"", b".", b".."):
            raise unsafe("unsafe archive path component: %s" % shown)
        if b":" in component:
            raise unsafe("unsafe archive path component: colon")
        if component[-1:] in (b".", b" "):
            raise unsafe("unsafe archive path component: trailing dot/space")
        if component.split(b".", 1)[0].upper() in RESERVED_NAMES:
            raise unsafe("unsafe archive path component: reserved name")


def check_tree_shape(paths):
    """A path that is both a file and a folder of another file cannot be written: refuse it
    before anything is written."""
    folders = set()
    for path in paths:
        parts = path.split(b"/")
        for depth in range(1, len(parts)):
            folders.add(b"/".join(parts[:depth]))
    for path in paths:
        if path in folders:
            raise unsafe("unsafe archive path: file is also a folder: %s"
                         % path.decode("utf-8", errors="backslashreplace"))


_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_DIRECTORY = getattr(os, "O_DIRECTORY", 0)
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)


def _open_child_dir(parent_fd, name):
    try:
        os.mkdir(name, 0o777, dir_fd=parent_fd)
    except FileExistsError:
        pass
    return os.open(name, os.O_RDONLY | _DIRECTORY | _NOFOLLOW | _CLOEXEC, dir_fd=parent_fd)


def write_tree(output_dir, restored):
    """Writes every file below output_dir through folder handles, never following a link
    inside it; each file goes to a temporary name first and is renamed into place."""
    os.makedirs(output_dir, exist_ok=True)
    root_fd = os.open(output_dir, os.O_RDONLY | _DIRECTORY | _CLOEXEC)
    open_dirs = {b"": root_fd}
    try:
        for path in sorted(restored):
            folder, _, name = path.rpartition(b"/")
            if folder not in open_dirs:
                parts = folder.split(b"/")
                for depth in range(1, len(parts) + 1):
                    prefix = b"/".join(parts[:depth])
                    if prefix not in open_dirs:
                        parent = b"/".join(parts[:depth - 1])
                        open_dirs[prefix] = _open_child_dir(open_dirs[parent], parts[depth - 1])
            write_file_at(open_dirs[folder], name, restored[path])
    finally:
        for fd in open_dirs.values():
            os.close(fd)


def write_pieces(fd, pieces):
    """Writes the pieces in order, many per system call, resuming after short writes."""
    queue = [memoryview(piece) for piece in pieces if len(piece)]
    at = 0
    while at < len(queue):
        written = os.writev(fd, queue[at:at + 512])
        if written <= 0:
            raise OSError(5, "short write")
        while written:
            size = len(queue[at])
            if written >= size:
                written -= size
                at += 1
            else:
                queue[at] = queue[at][written:]
                written = 0


def write_file_at(dir_fd, name, restored):
    temp = b".%s.vurnpart-%d" % (name[:64], os.getpid())
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW | _CLOEXEC, 0o666,
                 dir_fd=dir_fd)
    try:
        write_pieces(fd, restored.pieces)
        os.close(fd)
        fd = -1
        os.rename(temp, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        try:
            os.unlink(temp, dir_fd=dir_fd)
        except OSError:
            pass
        raise


# ---------------------------------------------------------------- command line


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise RestoreError(message, EXIT_USER_INPUT)


def parse_args(argv):
    parser = _Parser(description="Restore a VURN-QDX archive (JSON or compact manifest).",
                     allow_abbrev=False)
    parser.add_argument("--decode", action="store_true", required=True,
                        help="restore the archive into the output folder")
    parser.add_argument("--archive", required=True, help="archive file (.vurn)")
    parser.add_argument("--decode-output-dir", required=True,
                        help="folder that receives the restored tree")
    return parser.parse_args(argv)


def run(argv):
    args = parse_args(argv)
    document, payload = read_archive(args.archive)
    restored, digest = Restorer(document, payload).restore_all()
    check_tree_shape(restored)
    try:
        write_tree(args.decode_output_dir, restored)
    except OSError as exc:
        target = exc.filename if exc.filename is not None else args.decode_output_dir
        if isinstance(target, bytes):
            target = target.decode("utf-8", errors="backslashreplace")
        raise RestoreError("cannot write file: %s (%s)" % (target, exc.strerror), EXIT_INTERNAL)
    sys.stdout.write("decoded_sha256=%s\nfile_count=%d\noutput=%s\n"
                     % (digest, len(restored), args.decode_output_dir.replace(os.sep, "/")))
    return 0


def main(argv=None):
    try:
        return run(sys.argv[1:] if argv is None else argv)
    except RestoreError as exc:
        sys.stderr.write("error=%s\n" % exc)
        return exc.exit_code
    except MemoryError:
        sys.stderr.write("error=out of memory while restoring\n")
        return EXIT_INTERNAL


if __name__ == "__main__":
    sys.exit(main())
