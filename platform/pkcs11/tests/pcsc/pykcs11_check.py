#!/usr/bin/python3
# A generic PKCS#11 client's view of the token: every attribute the module publishes and a
# signature with each mechanism and each key, written as JSON for the test to check with
# OpenSSL.  usage: pykcs11_check.py <module> <output.json>
import hashlib, json, sys
import PyKCS11
from PyKCS11 import LowLevel

lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slots = lib.getSlotList(tokenPresent=True)
assert slots, "no token"
slot = slots[0]
info = lib.getTokenInfo(slot)
out = {"label": info.label.strip(), "serial": info.serialNumber.strip(),
       "flags": info.flags, "mechanisms": [PyKCS11.CKM[m] if isinstance(m, str) else m
                                           for m in lib.getMechanismList(slot)]}
session = lib.openSession(slot)
session.login(None)  # protected authentication path: no PIN through the program

def attrs(obj, names):
    types = [getattr(PyKCS11, n) for n in names]
    values = session.getAttributeValue(obj, types, allAsBinary=True)
    result = {}
    for n, v in zip(names, values):
        result[n] = bytes(v).hex() if v is not None else None
    return result

common = ["CKA_CLASS", "CKA_TOKEN", "CKA_PRIVATE", "CKA_LABEL", "CKA_ID"]
cert_names = common + ["CKA_CERTIFICATE_TYPE", "CKA_VALUE", "CKA_SUBJECT", "CKA_ISSUER", "CKA_SERIAL_NUMBER"]
key_names = common + ["CKA_KEY_TYPE", "CKA_MODULUS", "CKA_PUBLIC_EXPONENT"]
priv_names = key_names + ["CKA_SIGN", "CKA_DECRYPT", "CKA_ALWAYS_AUTHENTICATE", "CKA_SENSITIVE", "CKA_EXTRACTABLE"]

objects = []
for klass, names in ((PyKCS11.CKO_CERTIFICATE, cert_names), (PyKCS11.CKO_PRIVATE_KEY, priv_names),
                     (PyKCS11.CKO_PUBLIC_KEY, key_names)):
    for obj in session.findObjects([(PyKCS11.CKA_CLASS, klass)]):
        objects.append(attrs(obj, names))
out["objects"] = objects

SHA256_PREFIX = bytes.fromhex("3031300d060960864801650304020105000420")
message = b"signed by python3-pykcs11"
mechanisms = [("CKM_RSA_PKCS", SHA256_PREFIX + hashlib.sha256(message).digest()),
              ("CKM_SHA256_RSA_PKCS", message), ("CKM_SHA384_RSA_PKCS", message),
              ("CKM_SHA512_RSA_PKCS", message)]
signatures = []
for key in session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)]):
    label = bytes(session.getAttributeValue(key, [PyKCS11.CKA_LABEL], allAsBinary=True)[0]).decode()
    for name, data in mechanisms:
        mech = PyKCS11.Mechanism(getattr(PyKCS11, name), None)
        sig = bytes(session.sign(key, data, mech))
        signatures.append({"key": label, "mechanism": name, "data": data.hex(), "signature": sig.hex()})
out["signatures"] = signatures
session.logout()
session.closeSession()
with open(sys.argv[2], "w") as f:
    json.dump(out, f)
