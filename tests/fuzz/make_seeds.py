#!/usr/bin/env python3
"""Writes the seed inputs of the fuzzing corpora (tests/fuzz/corpus/<harness>/seed-*).

Seeds are made from the repository's own small fixtures and the configuration of the shipped
model archive; the inputs the fuzzers add next to them (crashes found and minimised) are kept as
they are. Run from anywhere: python3 tests/fuzz/make_seeds.py
"""
import gzip
import io
import os
import struct
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
CORPUS = os.path.join(HERE, "corpus")
NN_DATA = os.path.join(ROOT, "tests", "data", "nn")
DENOISER_DATA = os.path.join(ROOT, "tests", "data", "denoiser")


def write(harness, name, data):
    folder = os.path.join(CORPUS, harness)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def shipped_config():
    with tarfile.open(os.path.join(ROOT, "resources", "Kestrin3_onnx.tar.gz")) as tar:
        for member in tar.getmembers():
            if os.path.basename(member.name) == "config.ini":
                return tar.extractfile(member).read()
    raise SystemExit("config.ini missing from the shipped archive")


# The configuration of the tiny test networks in tests/data/denoiser (nb_df 96, conv_ch 4).
TEST_CONFIG = b"""[df]
sr = 48000
fft_size = 960
hop_size = 480
nb_erb = 32
nb_df = 96
min_nb_erb_freqs = 2
df_order = 5
df_lookahead = 2
norm_tau = 1

[kestrin]
conv_ch = 4
conv_lookahead = 2

[train]
model = kestrin3
"""


def config_seeds():
    write("config_ini", "shipped.ini", shipped_config())
    write("config_ini", "test-networks.ini", TEST_CONFIG)
    write("config_ini", "fallbacks-and-alpha.ini",
          b"\xef\xbb\xbf; comment\n# comment\n[df]\nsr: 16000\nfft_size = 320\nhop_size = 160\n"
          b"nb_erb = 24 ; inline\nnb_df = +64\nmin_nb_erb_freqs = 1\nnorm_alpha = 9.9e-1\n"
          b"[kestrin]\nconv_ch = 16\nconv_lookahead = 0\ndf_order = 3\ndf_lookahead = 1\n"
          b"[train]\r\nmodel = kestrin2\r\n")
    write("config_ini", "odd-values.ini",
          b"[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\nnb_erb = 32\nnb_df = 96\n"
          b"min_nb_erb_freqs = 2\ndf_order = 5\ndf_lookahead = 2\nnorm_tau = -INFINITY\n"
          b"[kestrin]\nconv_ch = 18446744073709551616\nconv_lookahead = 2\n"
          b"[train]\nmodel = other\n")


def tar_bytes(members):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 0
            tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def archive_seeds():
    networks = [
        ("tmp/export/enc.onnx", read(os.path.join(DENOISER_DATA, "enc_df96_lsnr_10.onnx"))),
        ("tmp/export/erb_dec.onnx", read(os.path.join(DENOISER_DATA, "erb_dec_gain_1.onnx"))),
        ("tmp/export/df_dec.onnx", read(os.path.join(DENOISER_DATA, "df_dec_df96_tap2.onnx"))),
        ("tmp/export/config.ini", TEST_CONFIG),
    ]
    # Bare tar streams: the harness compresses them itself.
    write("model_archive", "test-networks.tar", tar_bytes(networks))
    write("model_archive", "members-only.tar",
          tar_bytes([("a//b/./config.ini", TEST_CONFIG), ("version.txt", b"test model\n"),
                     ("enc.onnx.bak", b"x"), ("p" * 120 + "/erb_dec.onnx", b"")]))
    # gzip data as it stands.
    write("model_archive", "test-networks.tar.gz",
          gzip.compress(tar_bytes(networks[1:]), compresslevel=9, mtime=0))


def fix_facts(path):
    """The input facts recorded in a golden fixture (.fix): per input its dims, time axis as 0."""
    data = read(path)
    assert data[:4] == b"CNNF"
    inputs, _ = struct.unpack_from("<II", data, 4)
    pos = 12
    facts = []
    for _ in range(inputs):
        (length,) = struct.unpack_from("<I", data, pos)
        pos += 4 + length
        axis, rank = struct.unpack_from("<II", data, pos)
        pos += 8
        dims = list(struct.unpack_from("<%dq" % rank, data, pos))
        pos += 8 * rank
        count = 1
        for d in dims:
            count *= d
        pos += 4 * count
        dims[axis] = 0
        facts.append(dims)
    return facts


def onnx_seed(facts, onnx):
    header = bytes([len(facts)])
    for dims in facts:
        assert 1 <= len(dims) <= 4 and all(0 <= d < 256 for d in dims)
        header += bytes([len(dims) - 1]) + bytes(dims)
    return header + onnx


def onnx_seeds():
    for name in ["conv1d_gemm", "conv_stack", "lookahead", "misc", "recurrent",
                 "kestrin_erb_dec"]:
        facts = fix_facts(os.path.join(NN_DATA, name + ".fix"))
        write("onnx_model", name, onnx_seed(facts, read(os.path.join(NN_DATA, name + ".onnx"))))
    # Networks the engine refuses: their facts are plausible guesses.
    for name, facts in [("mean_over_time", [[1, 4, 0]]), ("time_stride", [[1, 4, 0]]),
                        ("unsupported", [[1, 4, 0]])]:
        write("onnx_model", name, onnx_seed(facts, read(os.path.join(NN_DATA, name + ".onnx"))))
    # The test suppressor's three networks with the facts the model builder declares.
    denoiser = [
        ("enc_df96_lsnr_10", [[1, 1, 0, 32], [1, 2, 0, 96]]),
        ("erb_dec_gain_1", [[1, 0, 32], [1, 4, 0, 8], [1, 4, 0, 8], [1, 4, 0, 16], [1, 4, 0, 32]]),
        ("df_dec_df96_tap2", [[1, 0, 32], [1, 4, 0, 96]]),
    ]
    for name, facts in denoiser:
        write("onnx_model", name, onnx_seed(facts, read(os.path.join(DENOISER_DATA, name + ".onnx"))))


def app_seeds():
    write("device_list", "two-devices.json",
          b'[{"id":12,"uid":"alsa_input.pci-0000_00_1f.3.analog-stereo",'
          b'"name":"Built-in Audio Analog Stereo","isDefault":true,"isBuiltIn":true,'
          b'"sampleRate":48000,"channels":2},{"id":4294967295,"uid":"test_mic",'
          b'"name":"Desk \\u00e9 \\"Mic\\"","isDefault":false,"isBuiltIn":false,'
          b'"sampleRate":44100,"channels":1,"extra":[1,2]}]')
    write("device_list", "bad-utf8-name.json",
          b'[{"id":1,"uid":"u\xc3","name":"\xff\xfeMic\xed\xa0\x80","isDefault":false,'
          b'"isBuiltIn":false,"sampleRate":16000,"channels":24}]')
    write("device_list", "empty.json", b"[]")
    write("voice_presets", "two-presets.json",
          b'[{"id":"custom-6f1c2a4e-1d2b-4c9a-9e1f-0a1b2c3d4e5f","name":"  My preset ",'
          b'"builtIn":false,"bass":0.3,"warmth":-0.25,"clarity":1,"air":-1,"deess":0.5,'
          b'"leveler":0.125,"loudness":0},{"id":"studio","name":"Studio","builtIn":true,'
          b'"bass":0.2,"warmth":0.1,"clarity":0.3,"air":0.2,"deess":0.4,"leveler":0.5,'
          b'"loudness":0.3}]')
    write("voice_presets", "one-bad-element.json",
          b'[{"id":"x","name":"","builtIn":false,"bass":1e308,"warmth":0,"clarity":0,'
          b'"air":0,"deess":0,"leveler":0,"loudness":0},{"id":"y"},3,"z"]')
    write("usage_stats", "week.json",
          b'{"days":{"2026-12-17":125.5,"2026-12-16":3600,"2026-12-11":0.001},'
          b'"filesCleaned":3,"fileSeconds":42.25}')
    days = ",".join('"2026-%02d-%02d":%d' % (10 + d // 28, 1 + d % 28, 60 * d) for d in range(75))
    write("usage_stats", "many-days.json",
          ('{"days":{%s},"filesCleaned":9007199254740993,"fileSeconds":1.7976931348623157e308}'
           % days).encode())
    write("usage_stats", "not-an-object.json", b'[{"days":{}}]')


def account_seeds():
    write("session_file", "full.json",
          b'{"accessToken":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2ln","refreshToken":"v1.r3fr",'
          b'"expiresAt":787665600.5,"email":"ana@example.com","name":"Ana \u00c9","avatar":'
          b'"https://lh3.example.com/a/photo.png?sz=96"}')
    write("session_file", "null-name.json",
          b'{"accessToken":"a","refreshToken":"r","expiresAt":0,"email":"","name":null,'
          b'"avatar":"not a url %zz"}')
    write("session_file", "far-expiry.json",
          b'{"accessToken":"a","refreshToken":"r","expiresAt":-1.5e300,"email":"b@example.com"}')
    write("session_file", "wrong-types.json",
          b'{"accessToken":"a","refreshToken":"r","expiresAt":"1","email":"c@example.com",'
          b'"name":3}')
    write("update_feed", "latest.json", b'{"version":"1.4.2","notes":"Fixes."}\n')
    write("update_feed", "odd-version.json",
          b'{"version":"99999999999999999999.+7.-3..1 .9223372036854775807"}')
    write("update_feed", "number-version.json", b'{"version":2}')
    write("update_feed", "array.json", b'[{"version":"9"}]')
    native = b"com.googleusercontent.apps.123-abc:/oauth2redirect"
    write("signin_callback", "hosted-code", b"\x00calmora://auth-callback?code=4f9c2a-77e1")
    write("signin_callback", "hosted-error",
          b"\x00calmora://auth-callback?error=access_denied"
          b"&error_description=The+user+denied%20access%E2%80%A6#frag")
    write("signin_callback", "native-code",
          b"\x01" + native + b"?state=@STATE@&code=4/0Ab%2Bx_y&scope=email%20profile")
    write("signin_callback", "native-error",
          b"\x01" + native + b"?state=@STATE@&error=access_denied&error_description")
    write("signin_callback", "native-wrong-state", b"\x01" + native + b"?state=x&code=c")


if __name__ == "__main__":
    config_seeds()
    archive_seeds()
    onnx_seeds()
    app_seeds()
    account_seeds()
