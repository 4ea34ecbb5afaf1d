#!/usr/bin/python3
"""An independent ECIES peer for the tests, built on python3-cryptography.

ECIES over P-256 with cofactor ECDH, the ANSI X9.63 KDF with SHA-512 (the
65-byte uncompressed ephemeral public key as shared information, 16 bytes of
output) and AES-128-GCM with a 16-byte all-zero IV and a 16-byte tag. Output:
ephemeral public key || ciphertext || tag.

  ecies_peer.py encrypt PUBLIC_HEX    plaintext hex on stdin -> ciphertext hex
  ecies_peer.py decrypt PRIVATE_HEX   ciphertext hex on stdin -> plaintext hex

PUBLIC_HEX is the 65-byte uncompressed point; PRIVATE_HEX is that point
followed by the 32-byte private scalar.
"""
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF

CURVE = ec.SECP256R1()
POINT_LENGTH = 65
TAG_LENGTH = 16
ZERO_IV = bytes(16)


def derive_key(shared_secret, ephemeral_point):
    return X963KDF(algorithm=hashes.SHA512(), length=16,
                   sharedinfo=ephemeral_point).derive(shared_secret)


def point_of(public_key):
    return public_key.public_bytes(serialization.Encoding.X962,
                                   serialization.PublicFormat.UncompressedPoint)


def encrypt(public_hex, plaintext):
    recipient = ec.EllipticCurvePublicKey.from_encoded_point(CURVE, bytes.fromhex(public_hex))
    ephemeral = ec.generate_private_key(CURVE)
    ephemeral_point = point_of(ephemeral.public_key())
    key = derive_key(ephemeral.exchange(ec.ECDH(), recipient), ephemeral_point)
    return ephemeral_point + AESGCM(key).encrypt(ZERO_IV, plaintext, None)


def decrypt(private_hex, data):
    material = bytes.fromhex(private_hex)
    private_key = ec.derive_private_key(int.from_bytes(material[POINT_LENGTH:], "big"), CURVE)
    if point_of(private_key.public_key()) != material[:POINT_LENGTH]:
        raise SystemExit("private scalar does not match its point")
    ephemeral_point = data[:POINT_LENGTH]
    ephemeral = ec.EllipticCurvePublicKey.from_encoded_point(CURVE, ephemeral_point)
    key = derive_key(private_key.exchange(ec.ECDH(), ephemeral), ephemeral_point)
    return AESGCM(key).decrypt(ZERO_IV, data[POINT_LENGTH:], None)


def main():
    mode, key_hex = sys.argv[1], sys.argv[2]
    data = bytes.fromhex(sys.stdin.read().strip())
    result = encrypt(key_hex, data) if mode == "encrypt" else decrypt(key_hex, data)
    sys.stdout.write(result.hex())


if __name__ == "__main__":
    main()
