#!/usr/bin/env python3
"""Seals and opens sync envelopes with Python's cryptography package, as an
independent implementation of the format for interoperability tests.

  keygen                          -> {"private_key": b64, "public_key": b64}
  seal PAYLOAD_JSON ID:PUB ...    -> envelope JSON text
  open ENVELOPE_JSON ID PRIV      -> payload JSON text
  seal-key PRIV PASSWORD [ITER]   -> password-protected key copy JSON
  open-key COPY_JSON PASSWORD     -> private key b64
"""
import base64
import json
import os
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

RAW = serialization.Encoding.Raw


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text.encode("ascii"), validate=True)


def public_bytes(key):
    return key.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)


def seal(payload_text, recipients):
    content_key = os.urandom(32)
    nonce = os.urandom(12)
    sealed = AESGCM(content_key).encrypt(nonce, payload_text.encode("utf-8"), None)
    entries = []
    for user_id, public in recipients:
        ephemeral = X25519PrivateKey.generate()
        shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(unb64(public)))
        wrap_nonce = os.urandom(12)
        wrapped = AESGCM(shared).encrypt(wrap_nonce, content_key, None)
        entries.append({
            "user_id": user_id,
            "ephemeral_public_key": b64(public_bytes(ephemeral)),
            "wrap_nonce": b64(wrap_nonce),
            "wrap_ciphertext": b64(wrapped[:-16]),
            "wrap_mac": b64(wrapped[-16:]),
        })
    return json.dumps({
        "version": 1,
        "payload_nonce": b64(nonce),
        "payload_ciphertext": b64(sealed[:-16]),
        "payload_mac": b64(sealed[-16:]),
        "recipients": entries,
    }, separators=(",", ":"), ensure_ascii=False)


def open_envelope(envelope_text, user_id, private_b64):
    envelope = json.loads(envelope_text)
    entry = next(r for r in envelope["recipients"] if r["user_id"] == user_id)
    own = X25519PrivateKey.from_private_bytes(unb64(private_b64))
    shared = own.exchange(X25519PublicKey.from_public_bytes(unb64(entry["ephemeral_public_key"])))
    content_key = AESGCM(shared).decrypt(unb64(entry["wrap_nonce"]),
                                         unb64(entry["wrap_ciphertext"]) + unb64(entry["wrap_mac"]), None)
    plain = AESGCM(content_key).decrypt(unb64(envelope["payload_nonce"]),
                                        unb64(envelope["payload_ciphertext"]) + unb64(envelope["payload_mac"]), None)
    return plain.decode("utf-8")


def derive(password, salt, iterations):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations)
    return kdf.derive(password.encode("utf-8"))


def seal_key(private_b64, password, iterations):
    salt = os.urandom(16)
    nonce = os.urandom(12)
    sealed = AESGCM(derive(password, salt, iterations)).encrypt(nonce, unb64(private_b64), None)
    return json.dumps({
        "encrypted_key": b64(sealed[:-16]),
        "salt": b64(salt),
        "iterations": iterations,
        "kdf": "PBKDF2-HMAC-SHA256",
        "nonce": b64(nonce),
        "mac": b64(sealed[-16:]),
    }, separators=(",", ":"))


def open_key(copy_text, password):
    copy = json.loads(copy_text)
    key = derive(password, unb64(copy["salt"]), copy["iterations"])
    return b64(AESGCM(key).decrypt(unb64(copy["nonce"]), unb64(copy["encrypted_key"]) + unb64(copy["mac"]), None))


def main(argv):
    command = argv[1]
    if command == "keygen":
        key = X25519PrivateKey.generate()
        private = key.private_bytes(RAW, serialization.PrivateFormat.Raw, serialization.NoEncryption())
        print(json.dumps({"private_key": b64(private), "public_key": b64(public_bytes(key))}))
    elif command == "seal":
        recipients = [(int(r.split(":", 1)[0]), r.split(":", 1)[1]) for r in argv[3:]]
        sys.stdout.write(seal(argv[2], recipients))
    elif command == "open":
        sys.stdout.write(open_envelope(argv[2], int(argv[3]), argv[4]))
    elif command == "seal-key":
        sys.stdout.write(seal_key(argv[2], argv[3], int(argv[4]) if len(argv) > 4 else 120000))
    elif command == "open-key":
        sys.stdout.write(open_key(argv[2], argv[3]))
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)
