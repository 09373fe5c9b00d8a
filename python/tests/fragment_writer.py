"""Four cache fragments written over and over, each time with the other of
two contents, until the writer is killed (test_cache.py kills it at random
moments)."""

import functools

import numpy as np

import brova
import brova.cache

ITEMS = [["A", "r8", 3], ["B", "i4", 1], ["T", "char", 64]]
FRAGMENTS = 4


def key():
    return {"server": "127.0.0.1:1", "domain": ["m", "s", "i", "e"], "selection": "time range", "items": ITEMS,
            "fragment_ms": 3_600_000}


@functools.lru_cache(maxsize=None)
def contents(k, version):
    """One of the two tables of fragment k."""
    rng = np.random.default_rng(k * 2 + version)
    n = 6000 + 100 * version
    ur8 = np.sort(rng.uniform(0, 1, n))
    texts = np.array([f"v{version} e{e} \u00e9" if e % 7 else None for e in range(n)], dtype=object)
    values = {"A": rng.normal(size=(n, 3)), "B": rng.integers(-5, 5, n).astype(np.int32), "T": texts}
    lengths = {"A": np.full(n, 3, np.int32), "B": np.ones(n, np.int32),
               "T": np.array([0 if t is None else len(t.encode()) + 1 for t in texts], np.int32)}
    statuses = {"A": np.zeros(n, np.int32), "B": np.zeros(n, np.int32),
                "T": np.where(lengths["T"] == 0, 41, 0).astype(np.int32)}
    return brova.Table(brova.ur8_to_datetime64(ur8), ur8, values, lengths, statuses, 30)


def path(cache, k):
    return f"{cache._folder(key())}/{k}.npz"


def write_forever(folder):
    cache = brova.cache.Cache(folder, max_bytes=None)
    tables = [[contents(k, v) for k in range(FRAGMENTS)] for v in (0, 1)]
    version = 0
    while True:
        version ^= 1
        for k in range(FRAGMENTS):
            cache._store(path(cache, k), key(), k, tables[version][k], final=True)
