"""Tests of the reference restorer vurn_qdx_p0_p1.py against archives of the native program.

Run: python3 test_reference_decoder.py --vurn <path of vurn-native> [unittest options]
(CTest passes the built program). The native archives come from `--pack` with hand-written
plans, so every payload method the oracle-plan packer accepts is chosen on purpose; the
byte-plane methods, which the native program only writes into bundle archives, are tested on
archives assembled here byte by byte.
"""

import importlib.util
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # the tests run from the source tree; leave no caches in it
HERE = os.path.dirname(os.path.abspath(__file__))
DECODER = os.path.join(os.path.dirname(HERE), "vurn_qdx_p0_p1.py")
sys.path.insert(0, HERE)

import archive_fixtures as fx  # noqa: E402

_spec = importlib.util.spec_from_file_location("vurn_qdx_p0_p1", DECODER)
decoder = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(decoder)



def _take_vurn_argument(argv):
    """Removes "--vurn <path>" from the command line and returns the path ("" when absent)."""
    if "--vurn" not in argv[:-1]:
        return ""
    at = argv.index("--vurn")
    path = os.path.abspath(argv[at + 1])
    del argv[at:at + 2]
    return path


VURN = _take_vurn_argument(sys.argv)


def run_decoder(archive, out_dir):
    proc = subprocess.run(
        [sys.executable, DECODER, "--decode", "--archive", archive, "--decode-output-dir", out_dir],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def run_native(*args, cwd):
    proc = subprocess.run([VURN] + list(args), cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise AssertionError("vurn-native %s failed: %s" % (" ".join(args), proc.stderr.decode()))
    return proc.stdout.decode()


def sample_tree():
    """Files that give every oracle-plan method something real to do."""
    rng = random.Random(13)
    words = b"alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi".split()
    text = b" ".join(rng.choice(words) for _ in range(2600))
    edited = bytearray(text)
    for position in range(0, len(edited), 997):
        edited[position] ^= 0x20
    chained = bytearray(edited)
    chained[5] = ord("Q")
    return {
        b"store/random.bin": bytes(rng.getrandbits(8) for _ in range(6000)),
        b"rle/runs.bin": b"\0" * 3000 + b"\x07" * 700 + b"ab" * 50,
        b"text/skewed.txt": bytes(rng.choice(b"aaaaabbbccd") for _ in range(5000)),
        b"text/words.txt": text,
        b"text/edited.txt": bytes(edited),
        b"text/chained.txt": bytes(chained) + b"longer than its base",
        b"text/short.txt": text[:1000],
        b"num/counters.bin": b"".join(struct.pack("<I", i * 3) for i in range(1500)),
        b"empty.txt": b"",
        "docs/na\u00efve file.txt".encode("utf-8"): b"hello\n",
        b"a/b/c/deep.log": b"line\n" * 900,
    }


def sample_methods(path, index, piece):
    if path.startswith(b"store/"):
        return "STORE"
    if path.startswith(b"rle/") or path == b"empty.txt":
        return "RLE"
    if path == b"text/skewed.txt":
        return "RANGE0"
    if path.startswith(b"num/"):
        return "BYTE_SHUFFLE_RANGE"
    if path == b"text/edited.txt":
        return ("DELTA_BASE_RESIDUAL", (b"text/words.txt", index))
    if path == b"text/chained.txt" and index < 3:
        # Based on a chunk that is itself a delta: a chain of two.
        return ("DELTA_BASE_RESIDUAL", (b"text/edited.txt", index))
    if path == b"text/short.txt":
        # The target is shorter than its base.
        return ("DELTA_BASE_RESIDUAL", (b"text/words.txt", 0))
    return "LZ_RANGE"


class TempDirCase(unittest.TestCase):
    def setUp(self):
        # The work folder sits alone in a private parent, so a path that climbs out of it lands
        # where nothing else writes and the tests can see it.
        parent = tempfile.mkdtemp(prefix="refdec_")
        self.addCleanup(shutil.rmtree, parent, True)
        self.tmp = os.path.join(parent, "work")
        os.mkdir(self.tmp)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write_archive(self, name, blob):
        target = self.path(name)
        with open(target, "wb") as handle:
            handle.write(blob)
        return target

    def assert_restores(self, archive, files):
        out = self.path("out_" + os.path.basename(archive))
        code, stdout, stderr = run_decoder(archive, out)
        self.assertEqual(code, 0, stderr)
        self.assertIn("decoded_sha256=%s\n" % fx.dataset_digest(files), stdout)
        self.assertEqual(fx.read_tree(out), files)

    def assert_refused(self, archive, exit_code, message):
        out = self.path("refused_out")
        code, stdout, stderr = run_decoder(archive, out)
        self.assertEqual(code, exit_code, stderr)
        self.assertNotIn("decoded_sha256=", stdout)
        self.assertTrue(stderr.startswith("error="), stderr)
        self.assertIn(message, stderr)
        self.assertFalse(os.path.exists(out), "nothing may be written after a failed check")


@unittest.skipUnless(VURN, "needs --vurn <path of vurn-native>")
class NativeArchiveTest(TempDirCase):
    """Archives written by the native program in each manifest mode the restorer reads."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="refdec_native_")
        cls.files = sample_tree()
        fx.write_tree(os.path.join(cls.work, "data"), cls.files)
        with open(os.path.join(cls.work, "plan.json"), "w") as handle:
            json.dump(fx.make_plan(cls.files, sample_methods), handle)
        common = ["--input", "data", "--oracle-plan", "plan.json", "--verify=safe"]
        run_native("--pack", "--archive", "compact.vurn", "--manifest-mode", "compact", *common, cwd=cls.work)
        run_native("--pack", "--archive", "json.vurn", "--manifest-mode", "json", *common, cwd=cls.work)
        run_native("--pack", "--input", "data", "--archive", "greedy.vurn", "--variant",
                   "greedy_event_local", "--schedule", "reversed", cwd=cls.work)
        cls.archives = {}
        for name in ("compact", "json", "greedy"):
            with open(os.path.join(cls.work, name + ".vurn"), "rb") as handle:
                cls.archives[name] = handle.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def test_every_manifest_mode_restores_byte_for_byte(self):
        methods = set()
        for name, blob in self.archives.items():
            with self.subTest(archive=name):
                archive = self.write_archive(name + ".vurn", blob)
                self.assert_restores(archive, self.files)
                document, _ = decoder.read_archive(archive)
                methods |= {s["method_id"] for s in document["payload_stream_directory"]}
        self.assertEqual(methods, {"STORE", "RLE", "RANGE0", "LZ_RANGE", "BYTE_SHUFFLE_RANGE",
                                   "DELTA_BASE_RESIDUAL"})
        flags = self.archives["compact"][9]
        self.assertEqual(flags, 1)
        self.assertEqual(self.archives["json"][9], 0)

    def test_damaged_archive_exits_nonzero_without_a_digest(self):
        def flip(blob, at):
            return blob[:at] + bytes([blob[at] ^ 0x01]) + blob[at + 1:]

        compact, plain = self.archives["compact"], self.archives["json"]
        _, manifest, payload, original, _ = fx.split_container(compact)
        flipped = bytearray(payload)
        flipped[len(flipped) // 2] ^= 0x01
        some_file = self.files[b"text/words.txt"]
        wrong_digest = manifest.replace(bytes.fromhex(fx.sha(some_file)), b"\x55" * 32, 1)
        self.assertNotEqual(wrong_digest, manifest)
        document = json.loads(fx.split_container(plain)[1])
        for entry in document["file_table"]:
            if entry["canonical_path"] == "a/b/c/deep.log":
                entry["file_sha256"] = "0" * 64
        json_wrong_digest = json.dumps(document, separators=(",", ":")).encode()
        cases = [
            ("flipped payload byte", flip(compact, 125 + len(manifest) + len(payload) // 2),
             "payload checksum mismatch"),
            ("flipped payload byte, container resealed", fx.reseal(compact, payload=bytes(flipped)),
             "chunk"),
            ("wrong file digest, compact", fx.reseal(compact, manifest=wrong_digest),
             "file sha mismatch: text/words.txt"),
            ("wrong file digest, json", fx.reseal(plain, manifest=json_wrong_digest),
             "file sha mismatch: a/b/c/deep.log"),
            ("wrong dataset digest", fx.reseal(compact, manifest=manifest.replace(
                bytes.fromhex(original), b"\x11" * 32, 1), original="11" * 32),
             "global decoded dataset sha mismatch"),
            ("header digest differs from the manifest's", fx.reseal(compact, original="22" * 32),
             "header original sha mismatch"),
            ("truncated archive", compact[:-50], "truncated archive body"),
        ]
        for name, blob, message in cases:
            with self.subTest(case=name):
                archive = self.write_archive("damaged.vurn", blob)
                self.assert_refused(archive, 2, message)

    def hostile_json_archive(self, new_path, old_path="text/words.txt"):
        """The JSON archive with one path replaced and every digest made to fit the new name,
        so only the path rules can stop it."""
        blob = self.archives["json"]
        document = json.loads(fx.split_container(blob)[1])
        files = dict(self.files)
        files[new_path.encode("utf-8")] = files.pop(old_path.encode())
        for entry in document["file_table"]:
            if entry["canonical_path"] == old_path:
                entry["canonical_path"] = new_path
        document["sha256_original"] = fx.dataset_digest(files)
        manifest = json.dumps(document, separators=(",", ":"), ensure_ascii=True).encode()
        return fx.reseal(blob, manifest=manifest, original=document["sha256_original"])

    def test_hostile_paths_are_refused_before_anything_is_written(self):
        cases = [
            ("../x", "unsafe archive path component: ../x"),
            ("text/../../x", "unsafe archive path component"),
            ("/tmp/x", "unsafe archive path: absolute"),
            ("C:/x", "unsafe archive path: absolute"),
            ("a\\..\\x", "unsafe archive path: backslash"),
            ("a/\u0001b", "control character"),
            ("a/b\u0000c", "control character"),
            ("a//b", "unsafe archive path component"),
            ("", "unsafe archive path: empty"),
            ("x" * 241, "too long"),
            ("docs/CON.txt", "reserved name"),
            ("a/b.", "trailing dot/space"),
            ("empty.txt/x", "file is also a folder"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                archive = self.write_archive("hostile.vurn", self.hostile_json_archive(path))
                self.assert_refused(archive, 3, message)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.tmp), "x")))

    def test_hostile_path_in_compact_manifest(self):
        blob = self.archives["compact"]
        _, manifest, _, _, _ = fx.split_container(blob)
        files = dict(self.files)
        files[b"../x/words.txt"] = files.pop(b"text/words.txt")
        digest = fx.dataset_digest(files)
        manifest = manifest.replace(b"text/words.txt", b"../x/words.txt", 1)
        manifest = manifest.replace(blob[29:61], bytes.fromhex(digest), 1)
        archive = self.write_archive("hostile.vurn", fx.reseal(blob, manifest=manifest, original=digest))
        self.assert_refused(archive, 3, "unsafe archive path component: ../x/words.txt")

    def test_links_inside_the_output_folder_are_not_followed(self):
        archive = self.write_archive("json.vurn", self.archives["json"])
        outside = self.path("outside")
        os.mkdir(outside)
        with open(os.path.join(outside, "victim"), "wb") as handle:
            handle.write(b"keep")
        out = self.path("out")
        os.mkdir(out)
        os.symlink(os.path.join(outside, "victim"), os.path.join(out, "empty.txt"))
        code, stdout, stderr = run_decoder(archive, out)
        # A link in a file's place is replaced, never written through.
        self.assertEqual(code, 0, stderr)
        self.assertFalse(os.path.islink(os.path.join(out, "empty.txt")))
        with open(os.path.join(outside, "victim"), "rb") as handle:
            self.assertEqual(handle.read(), b"keep")

        out2 = self.path("out2")
        os.mkdir(out2)
        os.symlink(outside, os.path.join(out2, "text"))
        code, stdout, stderr = run_decoder(archive, out2)
        self.assertNotEqual(code, 0)
        self.assertNotIn("decoded_sha256=", stdout)
        self.assertIn("cannot write file", stderr)
        self.assertEqual(sorted(os.listdir(outside)), ["victim"])

    def test_bundle_archives_are_refused_plainly(self):
        run_native("--pack-folder", "data", "--archive", "bundle.vurn", cwd=self.work)
        self.assert_refused(os.path.join(self.work, "bundle.vurn"), 4,
                            "unsupported manifest encoding: small-file bundle manifest")


class ByteLevelArchiveTest(TempDirCase):
    """Archives assembled here for what the native oracle-plan packer does not write."""

    def plane_files(self):
        rng = random.Random(5)
        samples = [1000 + int(300 * rng.random()) for _ in range(3001)]
        pcm = struct.pack("<%dh" % len(samples), *[s - 1100 for s in samples])
        files = {}
        for method in ("BYTEPLANE2_RANGE", "DELTA16_BYTEPLANE_RANGE", "ZIGZAG_DELTA16_BYTEPLANE_RANGE"):
            files[("%s/even.pcm" % method).encode()] = pcm
            files[("%s/odd.pcm" % method).encode()] = pcm[:-1]
            files[("%s/one.bin" % method).encode()] = b"\xfe"
            files[("%s/empty.bin" % method).encode()] = b""
        return files

    def test_byte_plane_methods_in_compact_and_json_manifests(self):
        files = self.plane_files()
        methods = {path: path.split(b"/")[0].decode() for path in files}
        for kind in ("compact", "json"):
            with self.subTest(manifest=kind):
                archive = self.write_archive(kind + ".vurn", fx.chunked_archive(files, methods, kind))
                self.assert_restores(archive, files)

    def test_bundle_members_of_a_json_manifest(self):
        first, second = b"first file\n" * 40, bytes(range(256)) * 3
        stream = first + second
        encoded = fx.encode_stream("BYTEPLANE2_RANGE", stream)
        files = {b"bundle/first.txt": first, b"bundle/second.bin": second, b"bundle/empty": b""}
        original, plan = fx.dataset_digest(files), fx.sha(b"bundle plan")
        manifest = fx.json_manifest(
            [], [], [(7, "BYTEPLANE2_RANGE", len(stream), encoded, fx.sha(stream), None)], original, plan,
            bundle_members=[(b"bundle/first.txt", 7, 0, len(first), fx.sha(first)),
                            (b"bundle/second.bin", 7, len(first), len(second), fx.sha(second)),
                            (b"bundle/empty", 7, len(stream), 0, fx.sha(b""))])
        archive = self.write_archive("bundle.vurn", fx.container(manifest.encode(), encoded, original, plan, 0))
        self.assert_restores(archive, files)

    def delta_chain_archive(self, length, loop=False):
        """One file of `length` 16-byte chunks; chunk i is a delta against chunk i-1."""
        pieces = [b"chunk %09d." % 0]
        for i in range(1, length):
            pieces.append(pieces[-1][:6] + b"%09d" % i + pieces[-1][15:])
        data = b"".join(pieces)
        files = {b"chain.bin": data}
        chunks, streams, payload = [], [], b""
        for i, piece in enumerate(pieces):
            if i == 0 and not loop:
                method, base, encoded = "STORE", None, piece
            else:
                base = (length - 1) if i == 0 else i - 1
                method, encoded = "DELTA_BASE_RESIDUAL", fx.delta_residual(pieces[base], piece)
            chunks.append((i, 0, 16 * i, 16, fx.sha(piece), method, i, base))
            streams.append((i, method, 16, encoded, fx.sha(piece), base))
            payload += encoded
        original, plan = fx.dataset_digest(files), fx.sha(b"chain plan")
        entries = [(b"chain.bin", len(data), fx.sha(data), list(range(length)))]
        manifest = fx.compact_manifest(entries, chunks, streams, original, plan)
        return fx.container(manifest, payload, original, plan, 1), files

    def test_long_delta_chain_decodes_without_recursion(self):
        blob, files = self.delta_chain_archive(5000)
        self.assert_restores(self.write_archive("chain.vurn", blob), files)

    def test_delta_chain_that_returns_to_itself_is_refused(self):
        blob, _ = self.delta_chain_archive(3, loop=True)
        self.assert_refused(self.write_archive("loop.vurn", blob), 2, "corrupt delta base chain")

    def test_delta_residual_rules(self):
        base = b"abcdefgh"
        cases = [
            # (residual changes, target length, expected bytes or failure)
            ([(1, ord("X"))], 4, b"aXcd"),
            ([(9, ord("Z"))], 10, b"abcdefgh\0Z"),
            ([(2, 1), (2, 2)], 3, b"ab\x02"),
            ([(4, 0)], 4, "delta index outside target"),
        ]
        for changes, target, expected in cases:
            body = struct.pack("<II", target, len(changes)) + b"".join(
                struct.pack("<IB", p, v) for p, v in changes)
            stream = fx.deflate_raw(body)
            with self.subTest(changes=changes):
                if isinstance(expected, bytes):
                    self.assertEqual(decoder.apply_delta_residual(base, stream, target, "t"), expected)
                else:
                    with self.assertRaisesRegex(decoder.RestoreError, expected):
                        decoder.apply_delta_residual(base, stream, target, "t")
        truncated = fx.deflate_raw(struct.pack("<II", 4, 2) + struct.pack("<IB", 0, 1))
        with self.assertRaisesRegex(decoder.RestoreError, "truncated delta changes"):
            decoder.apply_delta_residual(base, truncated, 4, "t")

    def test_transform_examples(self):
        self.assertEqual(fx.delta16_byteplane(bytes.fromhex("0500030009"), False), bytes.fromhex("05fe0900ff"))
        self.assertEqual(fx.delta16_byteplane(bytes.fromhex("0500030009"), True), bytes.fromhex("0a03090000"))
        for encoded, zigzag in ((bytes.fromhex("05fe0900ff"), False), (bytes.fromhex("0a03090000"), True)):
            self.assertEqual(decoder.undo_delta16_byteplane(encoded, 5, zigzag), bytes.fromhex("0500030009"))
        self.assertEqual(decoder.byte_unshuffle(bytes.fromhex("01050206030704"), 7, 4),
                         bytes.fromhex("01020304050607"))
        self.assertEqual(decoder.byte_unshuffle(b"xyz", 0, 4), b"")
        self.assertEqual(decoder.byte_unshuffle(b"xyz", 3, 1 << 60), b"xyz")  # a hostile word size
        self.assertEqual(decoder.rle_decode(bytes.fromhex("0378027900 41".replace(" ", ""))), b"xxxyy")
        for bad, message in (((b"\x01\x02", 3, 4), "bad byte shuffle payload"),
                             ((b"\x01", 1, 0), "word size 0")):
            with self.assertRaisesRegex(decoder.RestoreError, message):
                decoder.byte_unshuffle(*bad)
        with self.assertRaisesRegex(decoder.RestoreError, "invalid RLE payload"):
            decoder.rle_decode(b"\x01\x02\x03")

    def test_inflated_stream_longer_than_declared_is_refused(self):
        files = {b"a.txt": b"a" * 100}
        # A 100-byte chunk whose deflate stream unpacks to five million bytes.
        bomb = fx.deflate_raw(b"a" * 5000000)
        original, plan = fx.dataset_digest(files), fx.sha(b"byte-level test archive")
        manifest = fx.compact_manifest([(b"a.txt", 100, fx.sha(files[b"a.txt"]), [0])],
                                       [(0, 0, 0, 100, fx.sha(files[b"a.txt"]), "LZ_RANGE", 0, None)],
                                       [(0, "LZ_RANGE", 100, bomb, fx.sha(files[b"a.txt"]), None)],
                                       original, plan)
        archive = self.write_archive("bomb.vurn", fx.container(manifest, bomb, original, plan, 1))
        self.assert_refused(archive, 2, "longer than declared")

    def test_command_line_mistakes_exit_with_user_input_class(self):
        out = self.path("out")
        for args in ([], ["--decode", "--archive", self.path("missing.vurn"), "--decode-output-dir", out],
                     ["--archive", "a.vurn", "--decode-output-dir", out]):
            with self.subTest(args=args):
                proc = subprocess.run([sys.executable, DECODER] + args, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertEqual(proc.stdout, b"")
                self.assertTrue(proc.stderr.startswith(b"error="))
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
