#!/usr/bin/env python3
"""Writes the migration files the host's migration tests read.

Each is a binary property list in the keyed-archive layout ("$archiver",
"$version", "$top", "$objects" with UID references), written with Python's
plistlib, so the tests read files that our own code did not make.

    python3 make-fixtures.py [OUTPUT_FOLDER]
"""
import os
import plistlib
import sys
from plistlib import UID

REFERENCE_DATE = 978307200.0  # 2001-01-01T00:00:00Z in seconds since 1970


class Archive:
    def __init__(self):
        self.objects = ["$null"]
        self.classes = {}

    def add(self, obj):
        self.objects.append(obj)
        return UID(len(self.objects) - 1)

    def klass(self, name, supers=("NSObject",)):
        if name not in self.classes:
            self.classes[name] = self.add({"$classname": name, "$classes": [name, *supers]})
        return self.classes[name]

    def string(self, text):
        return self.add(text)

    def date(self, seconds_since_1970):
        return self.add({"NS.time": seconds_since_1970 - REFERENCE_DATE, "$class": self.klass("NSDate")})

    def array(self, uids):
        return self.add({"NS.objects": list(uids), "$class": self.klass("NSArray")})

    def dictionary(self, pairs):
        keys = [self.string(k) for k, _ in pairs]
        values = [v for _, v in pairs]
        return self.add({"NS.keys": keys, "NS.objects": values, "$class": self.klass("NSDictionary")})

    def object(self, class_name, fields):
        body = dict(fields)
        body["$class"] = self.klass(class_name)
        return self.add(body)

    def write(self, path, root):
        data = {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": root},
                "$objects": self.objects}
        with open(path, "wb") as f:
            plistlib.dump(data, f, fmt=plistlib.FMT_BINARY)


def credential(a):
    return a.object("VQMOAuthCredential", {
        "accessToken": a.string("access-token-value"),
        "refreshToken": a.string("refresh-token-value"),
        "tokenType": a.string("Bearer"),
        "expiration": a.date(1893456000.0),  # 2030-01-01T00:00:00Z
        "login": a.string("classic.user"),
        "email": a.string("classic.user@example.com"),
    })


def device_secret(a, n):
    return a.object("Orvane.DeviceSecret", {
        "digest": a.string(f"digest-{n}"),
        "email": a.string(f"user{n}@example.com"),
        "host": a.string("127.0.0.1:8080"),
        "login": a.string(f"user{n}"),
    })


def main(out):
    os.makedirs(out, exist_ok=True)

    a = Archive()
    a.write(os.path.join(out, "full.bin"), a.dictionary([
        ("account", a.string("classic.user")),
        ("domain", a.string("127.0.0.1:8080")),
        ("credential", credential(a)),
        ("password", a.string("classic-password")),
        ("deviceSecrets", a.array([device_secret(a, 1), device_secret(a, 2)])),
        ("somethingElse", a.string("ignored")),
    ]))

    a = Archive()
    a.write(os.path.join(out, "account-and-domain.bin"), a.dictionary([
        ("account", a.string("classic.user")), ("domain", a.string("127.0.0.1:8080"))]))

    a = Archive()
    a.write(os.path.join(out, "no-domain.bin"), a.dictionary([("account", a.string("classic.user"))]))

    a = Archive()
    a.write(os.path.join(out, "empty-device-secrets.bin"), a.dictionary([
        ("account", a.string("classic.user")), ("domain", a.string("127.0.0.1:8080")),
        ("deviceSecrets", a.array([]))]))

    # Values of other types count as missing: a number as the password, a
    # string as the credential, a list of strings as the device secrets.
    a = Archive()
    a.write(os.path.join(out, "wrong-types.bin"), a.dictionary([
        ("account", a.string("classic.user")), ("domain", a.string("127.0.0.1:8080")),
        ("password", a.add(42)), ("credential", a.string("not a credential")),
        ("deviceSecrets", a.array([a.string("not a secret")]))]))

    # A property list that is not a keyed archive.
    with open(os.path.join(out, "plain-plist.bin"), "wb") as f:
        plistlib.dump({"account": "classic.user", "domain": "127.0.0.1:8080"}, f, fmt=plistlib.FMT_BINARY)

    # The root is an array, not a dictionary.
    a = Archive()
    a.write(os.path.join(out, "array-root.bin"), a.array([a.string("classic.user")]))

    # An array that holds itself.
    a = Archive()
    a.objects.append({"NS.objects": [UID(1)], "$class": UID(2)})
    a.objects.append({"$classname": "NSArray", "$classes": ["NSArray", "NSObject"]})
    a.write(os.path.join(out, "cyclic.bin"), a.dictionary([
        ("account", a.string("classic.user")), ("domain", a.string("127.0.0.1:8080")), ("deviceSecrets", UID(1))]))

    # Arrays nested 500 deep.
    a = Archive()
    inner = a.array([])
    for _ in range(500):
        inner = a.array([inner])
    a.write(os.path.join(out, "deep.bin"), a.dictionary([
        ("account", a.string("classic.user")), ("domain", a.string("127.0.0.1:8080")), ("deviceSecrets", inner)]))

    # Each level refers twice to the one below: 2^60 values if expanded.
    a = Archive()
    level = a.string("x")
    for _ in range(60):
        level = a.array([level, level])
    a.write(os.path.join(out, "doubling.bin"), a.dictionary([
        ("account", a.string("classic.user")), ("domain", a.string("127.0.0.1:8080")), ("deviceSecrets", level)]))

    # A reference outside the objects.
    a = Archive()
    a.write(os.path.join(out, "dangling.bin"), a.dictionary([
        ("account", a.string("classic.user")), ("domain", UID(9999))]))

    # The whole archive cut in half.
    with open(os.path.join(out, "full.bin"), "rb") as f:
        whole = f.read()
    with open(os.path.join(out, "truncated.bin"), "wb") as f:
        f.write(whole[: len(whole) // 2])

    with open(os.path.join(out, "empty.bin"), "wb"):
        pass


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__)))
