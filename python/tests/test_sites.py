"""The site file through brova.sites(), in a private HOME (conftest)."""

import os

import pytest

import brova
from conftest import clear_client_settings


@pytest.fixture
def sites():
    s = brova.sites()
    s.create()
    return s


def test_create_writes_an_empty_site_file_in_home(sites, private_home):
    assert sites.path == os.path.join(str(private_home), ".brovarc")
    assert os.path.exists(sites.path)
    assert sites.list() == [] and sites.default is None


def test_add_modify_default_and_delete_edit_the_file(sites):
    sites.add("lab")
    sites.add("field")
    assert sites.list() == ["lab", "field"] and "lab" in sites and list(sites) == ["lab", "field"]
    assert sites.get("server", site="lab") == "127.0.0.1"
    sites.modify(site="field", server="tm.example.org", port=5010)
    assert (sites.get("server", "field"), sites.get("port", "field")) == ("tm.example.org", "5010")

    sites.default = "field"
    assert sites.default == "field"
    # Without a site, modify and get work on the default site.
    sites.modify(timeout="2.5", lastfile="2024-061/MAG_SURVEY_2024_061_0000.tmd")
    assert sites.get("timeout") == "2.5" and sites.get("timeout", "lab") is None
    sites.default = "lab"
    assert sites.default == "lab" and sites.get("port") is None

    sites.delete("field")
    assert sites.list() == ["lab"]
    # Values that XML must escape read back as given.
    sites.modify(site="lab", server="<&\"'>")
    assert sites.get("server", "lab") == "<&\"'>"


# (what, change that the file refuses)
REFUSED = [
    ("adding a site twice", lambda s: s.add("lab")),
    ("removing an unknown site", lambda s: s.delete("nowhere")),
    ("an unknown default", lambda s: setattr(s, "default", "nowhere")),
    ("a key of an unknown site", lambda s: s.modify(site="nowhere", port=1)),
    ("a key that is no element name", lambda s: s.modify(**{"no key": "x"})),
    ("nothing to modify", lambda s: s.modify(site="lab")),
    ("a NUL in a name", lambda s: s.add("la\0b")),
]


def refused_leaving_the_file(sites, change):
    """The brova.Error that `change` raises on a file with the default site
    "lab", after checking that the file is byte for byte as it was."""
    sites.add("lab")
    sites.default = "lab"
    with open(sites.path, "rb") as f:
        before = f.read()
    with pytest.raises(brova.Error) as raised:
        change(sites)
    with open(sites.path, "rb") as f:
        assert f.read() == before
    return raised.value


@pytest.mark.parametrize("what, change", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_refused_change_raises_and_leaves_the_file_as_it_was(sites, what, change):
    assert refused_leaving_the_file(sites, change).code == -1100


# (keys given to modify, the message of the value refused)
BAD_VALUES = [
    ({"port": 99999}, "port must be a number from 1 to 65535, not 99999"),
    ({"port": 0}, "port must be a number from 1 to 65535, not 0"),
    ({"port": "abc"}, "port must be a number from 1 to 65535, not 'abc'"),
    ({"port": "-5"}, "port must be a number from 1 to 65535, not '-5'"),
    ({"port": 5010.5}, "port must be a number from 1 to 65535, not 5010.5"),
    ({"PORT": True}, "port must be a number from 1 to 65535, not True"),
    ({"timeout": "soon"}, "timeout must be a number of seconds (0 or more), not 'soon'"),
    ({"timeout": -1}, "timeout must be a number of seconds (0 or more), not -1"),
    ({"timeout": "nan"}, "timeout must be a number of seconds (0 or more), not 'nan'"),
    ({"timeout": float("inf")}, "timeout must be a number of seconds (0 or more), not inf"),
    # Checked before anything is written: the good key before it stays unwritten.
    ({"server": "tm.example.org", "port": "50 10"}, "port must be a number from 1 to 65535, not '50 10'"),
]


@pytest.mark.parametrize("values, message", BAD_VALUES, ids=[m for _, m in BAD_VALUES])
def test_values_that_cannot_work_are_refused_and_the_file_is_untouched(sites, values, message):
    error = refused_leaving_the_file(sites, lambda s: s.modify(site="lab", **values))
    assert (error.code, error.message) == (-1100, message)
    # Values that work are taken.
    sites.modify(site="lab", port="5010", timeout=0.5)
    assert (sites.get("port", "lab"), sites.get("timeout", "lab")) == ("5010", "0.5")


def test_without_a_site_file_there_are_no_sites_and_changes_raise():
    s = brova.sites()
    assert not os.path.exists(s.path)
    assert s.list() == [] and s.default is None and s.get("server") is None
    with pytest.raises(brova.Error):
        s.add("lab")
    assert not os.path.exists(s.path)


def test_connect_finds_the_server_through_a_site(sites, server):
    sites.add("local")
    sites.modify(site="local", port=server.port)
    sites.add("other")
    sites.default = "other"
    # The environment would win over the site file.
    clear_client_settings()
    with brova.connect("demo sc1 mag survey", site="local") as c:
        c.select_stream("MAG_LIVE.daq")
        assert c.find_event()
    assert sites.default == "local"
