"""What the cases sign and serve with: the RFC 8032 test key, the throwaway TLS test CA,
and gzip bodies of hundreds of MiB made without compressing every byte."""

import base64
import os
import shutil
import struct
import subprocess
import threading
import zlib

from casefile import CaseError
from expand import repeated_chunks

# RFC 8032, section 7.1, TEST 1: a published test vector, not a secret.
TEST_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
TEST_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
PKCS8_ED25519_PREFIX = "302e020100300506032b657004220420"


class Tools:
    def __init__(self, workdir):
        self.workdir = workdir
        self.lock = threading.Lock()
        self.signatures = {}
        self.tls = None
        der = os.path.join(workdir, "testkey.der")
        with open(der, "wb") as f:
            f.write(bytes.fromhex(PKCS8_ED25519_PREFIX + TEST_SEED))
        self.key_pem = os.path.join(workdir, "testkey.pem")
        openssl("pkey", "-inform", "DER", "-in", der, "-out", self.key_pem)
        self.counter = 0
        self.packed = {}

    def sign(self, content):
        with self.lock:
            if content in self.signatures:
                return self.signatures[content]
            self.counter += 1
            name = os.path.join(self.workdir, f"msg{self.counter}")
        if not content:
            raise CaseError("openssl cannot sign empty content")
        with open(name, "wb") as f:
            f.write(content)
        sig = openssl("pkeyutl", "-sign", "-rawin", "-inkey", self.key_pem, "-in", name)
        os.unlink(name)
        if len(sig) != 64:
            raise RuntimeError(f"openssl gave a {len(sig)}-byte signature")
        text = base64.b64encode(sig).decode()
        with self.lock:
            self.signatures[content] = text
        return text

    def tls_files(self):
        """The TLS test material (see make_test_ca), made once, on first use."""
        with self.lock:
            if self.tls is None:
                self.tls = make_test_ca(self.workdir)
            return self.tls

    def gzip_of_repeated(self, content, size):
        """gzip of content repeated to size bytes, made once per (content, size)."""
        key = (content, size)
        with self.lock:
            if key not in self.packed:
                self.packed[key] = gzip_repeated(content, size)
            return self.packed[key]


def gzip_repeated(content, size):
    """gzip of content repeated to size bytes, without compressing every byte: after a
    full flush the compressor starts afresh, so each repetition of the same unit packs to
    the same bytes, and the whole is that block repeated, the packed tail and the trailer."""
    units = repeated_chunks(content, size)
    unit = next(units, b"")
    full, rest = divmod(size, len(unit)) if unit else (0, 0)
    packer = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    block = packer.compress(unit) + packer.flush(zlib.Z_FULL_FLUSH)
    packer = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    tail = packer.compress(unit[:rest]) + packer.flush()
    crc = 0
    for _ in range(full):
        crc = zlib.crc32(unit, crc)
    crc = zlib.crc32(unit[:rest], crc)
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
    return header + block * full + tail + struct.pack("<II", crc, size & 0xFFFFFFFF)


def openssl(*args):
    done = subprocess.run(["openssl", *args], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)}: {done.stderr.decode(errors='replace')}")
    return done.stdout


SERVER_NAMES = ("localhost", "log.localhost", "log.e2e.test")


def make_test_ca(workdir):
    """A throwaway CA and certificates made with it, as a dict of paths:
    ca, cert, key         the CA, and the server's certificate for SERVER_NAMES and 127.0.0.1;
    wrong-host            (cert, key) from the same CA for wrong.test only;
    self-signed           (cert, key) for the server's names, signed by itself;
    otherca               another CA, which signed none of these;
    cadir                 a directory holding only the CA, under a plain (not hashed) name."""
    d = os.path.join(workdir, "tls")
    os.makedirs(d, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ca_ext = ["-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"]
    server_alt = ",".join([f"DNS:{n}" for n in SERVER_NAMES] + ["IP:127.0.0.1"])

    def path(name):
        return os.path.join(d, name)

    def make_ca(name, subject):
        openssl("req", "-x509", *ec, "-keyout", path(name + ".key"), "-out", path(name + ".pem"),
                "-days", "3", "-subj", subject, *ca_ext)
        return path(name + ".pem")

    def issue(name, cn, alt_names, ca):
        with open(path(name + ".ext"), "w") as f:
            f.write(f"subjectAltName={alt_names}\n"
                    "basicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n")
        openssl("req", "-new", *ec, "-keyout", path(name + ".key"), "-out", path(name + ".csr"),
                "-subj", f"/CN={cn}")
        openssl("x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".pem"),
                "-CAkey", path(ca + ".key"), "-CAcreateserial", "-CAserial", path(ca + ".srl"),
                "-out", path(name + ".pem"), "-days", "3", "-extfile", path(name + ".ext"))
        return path(name + ".pem"), path(name + ".key")

    ca = make_ca("ca", "/CN=tavrel-verify-eat e2e test CA")
    cert, key = issue("server", "localhost", server_alt, "ca")
    wrong = issue("wrong", "wrong.test", "DNS:wrong.test", "ca")
    openssl("req", "-x509", *ec, "-keyout", path("self.key"), "-out", path("self.pem"),
            "-days", "3", "-subj", "/CN=localhost", "-addext", f"subjectAltName={server_alt}")
    other = make_ca("other", "/CN=tavrel-verify-eat e2e other CA")
    cadir = path("cadir")
    os.makedirs(cadir, exist_ok=True)
    shutil.copyfile(ca, os.path.join(cadir, "test-ca.pem"))
    # The layout of a system directory: the CA under its own name with a
    # subject-hash link to it, and a bundle that repeats it.
    hashedcadir = path("hashedcadir")
    os.makedirs(hashedcadir, exist_ok=True)
    shutil.copyfile(ca, os.path.join(hashedcadir, "test-ca.pem"))
    subject_hash = openssl("x509", "-hash", "-noout", "-in", ca).decode().strip()
    os.symlink("test-ca.pem", os.path.join(hashedcadir, subject_hash + ".0"))
    with open(os.path.join(hashedcadir, "bundle.crt"), "wb") as out:
        for pem in (other, ca):
            with open(pem, "rb") as f:
                out.write(f.read())
    return {"ca": ca, "cert": cert, "key": key, "wrong-host": wrong,
            "self-signed": (path("self.pem"), path("self.key")), "otherca": other,
            "cadir": cadir, "hashedcadir": hashedcadir}
